// SPDX-License-Identifier: GPL-3.0-or-later
// paste_latency_driver: the time from the correction hotkey to the pasted text in auto mode, in a
// GTK text view of its own, a Qt text edit (PyQt5) and a Chromium text area, against a fake backend
// that answers at once. Run by bench/paste-latency inside a headless desktop of its own.
//
//   WF_E2E_BACKEND_URL         the fake backend (set by bench/paste-latency)
//   PASTE_APPS                 LABEL=PATH entries separated by spaces: each executable is measured
//                              in turn ("before=/old/wrenfold after=build/bin/wrenfold")
//   PASTE_TARGETS              which of gtk, qt, chromium to measure (default: all three)
//   PASTE_ROUNDS               rounds per executable and target (default 20)
//   PASTE_WORK                 a folder for the targets' files
//
// The Qt and Chromium targets show their text as their window title, which the driver reads; the
// GTK target lives in the driver. The press is sent with XTest on the driver's own connection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/auth.h"
#include "platform/linux/curl_http.h"
#include "platform/services.h"
#include "platform_desktop/x_session.h"
#include "storage/config.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wf::test::desktop::sh;
using wf::test::desktop::wait_until;

namespace {

// The fixed waits between the hotkey and the paste keystroke that the capture and the paste keep:
// 0.05 s after emptying the clipboard, 0.1 s after releasing the modifiers, the first 0.05 s poll,
// and 0.05 s after writing the correction.
constexpr double kFixedWaitsMs = 250;
constexpr const char* kOriginal = "I recieve teh letter.";
constexpr const char* kCorrected = "I receive the letter.";

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process, ended by its id when the object goes.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: its helpers end with it
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A target: gets the original text selected and focused, and tells its text now.
struct Target {
  std::string name;
  std::function<bool()> prepare;
  std::function<std::string()> text;
};

// How late a target shows a change it makes at once (F2 to its title), per round.
std::map<std::string, std::vector<double>> g_show_lag_ms;

std::string window_title(Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False), net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

// The top-level window whose title starts with the prefix, 0 when none (xdotool finds it).
Window find_window(const std::string& prefix) {
  std::string id = sh("xdotool search --onlyvisible --name '^" + prefix + "' 2>/dev/null | head -n1");
  return id.empty() ? 0 : static_cast<Window>(std::stoul(id));
}

// Polls every millisecond: the moment the text changed is the figure.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Figures {
  std::vector<double> ms;
  int missed = 0;
};

std::string summary(const Figures& f) {
  if (f.ms.empty()) return "no paste arrived";
  auto v = f.ms;
  std::sort(v.begin(), v.end());
  char buf[160];
  std::snprintf(buf, sizeof buf, "min %6.1f  median %6.1f  max %6.1f ms  (%zu rounds%s)", v.front(),
                v[v.size() / 2], v.back(), v.size(), f.missed ? ", some missed" : "");
  return buf;
}

}  // namespace

int main() {
  const char* backend = std::getenv("WF_E2E_BACKEND_URL");
  const char* apps_env = std::getenv("PASTE_APPS");
  const char* work_env = std::getenv("PASTE_WORK");
  if (!backend || !apps_env || !work_env) {
    std::cerr << "paste_latency_driver: run it through bench/paste-latency\n";
    return 2;
  }
  const int rounds = std::atoi(std::getenv("PASTE_ROUNDS") ? std::getenv("PASTE_ROUNDS") : "20");
  const std::string wanted = std::getenv("PASTE_TARGETS") ? std::getenv("PASTE_TARGETS") : "gtk qt chromium";
  const fs::path work = work_env;
  std::vector<std::pair<std::string, std::string>> apps;
  {
    std::istringstream in(apps_env);
    for (std::string e; in >> e;) {
      auto eq = e.find('=');
      if (eq != std::string::npos) apps.emplace_back(e.substr(0, eq), e.substr(eq + 1));
    }
  }

  // A stored session and auto mode in a data folder of the run's own.
  wf::test::TempDir appdata;
  setenv("APPDATA", appdata.str().c_str(), 1);
  auto values = wf::config::from_environment();
  values.SUPABASE_URL = backend;
  values.SUPABASE_ANON_KEY = "fake-anon-key";
  values.WRENFOLD_API_BASE = std::string(backend) + "/functions/v1";
  wf::config::replace(values);
  wf::platform::services().http = std::make_shared<wf::platform::linux_os::CurlHttpClient>();
  wf::auth::sign_in("reader@example.com", "correct-horse");
  fs::create_directories(appdata.path() / "Wrenfold");
  wf::test::write_file(
      appdata.path() / "Wrenfold" / "settings.json",
      "{\n  \"correction_mode\": \"auto\",\n  \"voice_auto_fix\": true,\n  \"hotkey_check\": "
      "\"ctrl+alt+d\",\n  \"hotkey_voice\": \"ctrl+alt+v\"\n}");
  setenv("SUPABASE_URL", backend, 1);
  setenv("SUPABASE_ANON_KEY", "fake-anon-key", 1);

  wf::test::desktop::start_gtk_thread();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), alt = XKeysymToKeycode(dpy, XK_Alt_L),
                d = XKeysymToKeycode(dpy, XK_d), f2 = XKeysymToKeycode(dpy, XK_F2);
  auto tap = [&](std::vector<KeyCode> keys) {
    for (KeyCode k : keys) XTestFakeKeyEvent(dpy, k, True, CurrentTime);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    XSync(dpy, False);
  };
  auto activate = [&](Window w) {
    sh("xdotool windowactivate --sync " + std::to_string(w) + " >/dev/null 2>&1");
    std::this_thread::sleep_for(100ms);
  };

  // ---- the targets
  std::vector<Target> targets;
  std::unique_ptr<wf::test::desktop::TextViewWindow> gtk;
  std::unique_ptr<Child> qt, chromium;
  if (wanted.find("gtk") != std::string::npos) {
    gtk = std::make_unique<wf::test::desktop::TextViewWindow>("paste-gtk");
    targets.push_back({"GTK 3 (GtkTextView)",
                       [&] {
                         gtk->set_text(kOriginal);
                         gtk->select(0, 21);
                         return gtk->focus();
                       },
                       [&] { return gtk->text(); }});
  }
  // The external targets show their text as their title, after "wfpaste:" (Qt) or "wfchrome:"
  // (Chromium); F2 puts the original text back, selected.
  Window qt_window = 0, chromium_window = 0;
  if (wanted.find("qt") != std::string::npos) {
    const fs::path script = work / "qt_target.py";
    wf::test::write_file(script, R"(import sys
from PyQt5.QtWidgets import QApplication, QPlainTextEdit
from PyQt5.QtCore import Qt
ORIGINAL = "I recieve teh letter."
class Edit(QPlainTextEdit):
    def keyPressEvent(self, e):
        if e.key() == Qt.Key_F2:
            self.setPlainText(ORIGINAL)
            self.selectAll()
            return
        super().keyPressEvent(e)
app = QApplication(sys.argv)
w = Edit()
w.textChanged.connect(lambda: w.setWindowTitle("wfpaste:" + w.toPlainText()))
w.setPlainText(ORIGINAL)
w.resize(500, 120)
w.show()
app.exec_()
)");
    qt = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", script.string()},
                                 work / "qt.out");
    wait_until([&] { return (qt_window = find_window("wfpaste:")) != 0; }, 20s);
    if (qt_window) {
      targets.push_back(
          {"Qt 5 (QPlainTextEdit)",
           [&] {
             activate(qt_window);
             const auto pressed = Clock::now();
             tap({f2});
             const bool shown = poll_until(
                 [&] { return window_title(dpy, qt_window) == std::string("wfpaste:") + kOriginal; }, 3s);
             if (shown)
               g_show_lag_ms["Qt 5 (QPlainTextEdit)"].push_back(
                   std::chrono::duration<double, std::milli>(Clock::now() - pressed).count());
             return shown;
           },
           [&] {
             auto t = window_title(dpy, qt_window);
             return t.starts_with("wfpaste:") ? t.substr(8) : std::string();
           }});
    } else {
      std::cerr << "paste_latency_driver: the Qt target did not start:\n" << slurp(work / "qt.out");
    }
  }
  if (wanted.find("chromium") != std::string::npos) {
    const fs::path page = work / "target.html";
    wf::test::write_file(page, R"(<!doctype html><meta charset="utf-8"><title>wfpaste-start</title>
<textarea id="t" rows="4" cols="60"></textarea>
<script>
const ORIGINAL = "I recieve teh letter.";
const t = document.getElementById("t");
const show = () => { document.title = "wfchrome:" + t.value; };
const reset = () => { t.value = ORIGINAL; t.focus(); t.select(); show(); };
t.addEventListener("input", show);
document.addEventListener("keydown", e => { if (e.key === "F2") { e.preventDefault(); reset(); } });
reset();
</script>
)");
    chromium = std::make_unique<Child>(
        std::vector<std::string>{
            "chromium", "--no-sandbox", "--user-data-dir=" + (work / "chromium").string(), "--no-first-run",
            "--no-default-browser-check", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-extensions", "--password-store=basic",
            "--window-size=600,300", "--app=file://" + page.string()},
        work / "chromium.out");
    wait_until([&] { return (chromium_window = find_window("wfchrome:")) != 0; }, 30s);
    if (chromium_window) {
      targets.push_back(
          {"Chromium (textarea)",
           [&] {
             activate(chromium_window);
             const auto pressed = Clock::now();
             tap({f2});
             const bool shown = poll_until(
                 [&] { return window_title(dpy, chromium_window) == std::string("wfchrome:") + kOriginal; },
                 3s);
             if (shown)
               g_show_lag_ms["Chromium (textarea)"].push_back(
                   std::chrono::duration<double, std::milli>(Clock::now() - pressed).count());
             return shown;
           },
           [&] {
             auto t = window_title(dpy, chromium_window);
             return t.starts_with("wfchrome:") ? t.substr(9) : std::string();
           }});
    } else {
      std::cerr << "paste_latency_driver: the Chromium target did not start:\n"
                << slurp(work / "chromium.out").substr(0, 2000);
    }
  }

  // ---- each executable against each target
  std::map<std::string, std::map<std::string, Figures>> results;  // target -> app label -> figures
  for (const auto& [label, bin] : apps) {
    const fs::path out = appdata.path() / (label + ".out");
    Child app({bin}, out);
    if (!app.started() ||
        !wait_until([&] { return slurp(out).find("[Wrenfold] Mode: ") != std::string::npos; }, 20s)) {
      std::cerr << "paste_latency_driver: " << label << " did not start:\n" << slurp(out);
      return 1;
    }
    std::this_thread::sleep_for(1s);
    for (auto& target : targets) {
      Figures& f = results[target.name][label];
      for (int i = 0; i < rounds; ++i) {
        if (!target.prepare()) {
          ++f.missed;
          continue;
        }
        std::this_thread::sleep_for(150ms);
        const auto t0 = Clock::now();
        tap({ctrl, alt, d});
        bool pasted = poll_until([&] { return target.text() == kCorrected; }, 5s);
        if (pasted) {
          f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
          ++f.missed;
        }
        // The command ends with the clipboard put back, 0.2 s after the paste keystroke at the least.
        std::this_thread::sleep_for(700ms);
      }
    }
  }

  std::printf(
      "hotkey to pasted text in auto mode, fake backend answering at once on 127.0.0.1; Xvfb + openbox; "
      "fixed waits %.0f ms; the press sent with XTest, the text read by polling every 1 ms\n",
      kFixedWaitsMs);
  for (const auto& [target, by_app] : results) {
    std::printf("%s\n", target.c_str());
    for (const auto& [label, bin] : apps) {
      auto it = by_app.find(label);
      if (it == by_app.end()) continue;
      std::vector<double> v = it->second.ms;
      std::sort(v.begin(), v.end());
      std::printf("  %-8s %s", label.c_str(), summary(it->second).c_str());
      if (!v.empty()) std::printf("  median over fixed waits %+.1f ms", v[v.size() / 2] - kFixedWaitsMs);
      std::printf("\n");
    }
    if (auto lag = g_show_lag_ms.find(target); lag != g_show_lag_ms.end() && !lag->second.empty()) {
      auto v = lag->second;
      std::sort(v.begin(), v.end());
      std::printf(
          "  (its title shows a change made at once after min %.1f / median %.1f / max %.1f ms: part of "
          "every figure above)\n",
          v.front(), v[v.size() / 2], v.back());
      for (const auto& [label, bin] : apps) {
        auto it = by_app.find(label);
        if (it == by_app.end() || it->second.ms.empty()) continue;
        auto m = it->second.ms;
        std::sort(m.begin(), m.end());
        const double less = m[m.size() / 2] - v[v.size() / 2];
        std::printf("  %-8s median less that median lag %6.1f ms, over fixed waits %+.1f ms\n", label.c_str(),
                    less, less - kFixedWaitsMs);
      }
    }
  }
  XCloseDisplay(dpy);
  std::fflush(stdout);
  std::_Exit(0);
}
