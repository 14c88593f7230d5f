// SPDX-License-Identifier: GPL-3.0-or-later
// footprint_driver: starts the wrenfold executable with a valid session in auto mode, measures its
// idle footprint (PSS and RSS of the process tree, CPU time and wake-ups over an idle period) and
// the time from a hotkey press to the pasted text in a target window, against a fake backend that
// answers at once. Run by bench/footprint inside a headless desktop.
//
//   WF_E2E_APP, WF_E2E_BACKEND_URL   the executable and the fake backend (set by bench/footprint)
//   FOOTPRINT_IDLE_SECONDS            idle period (default 60)
//   FOOTPRINT_ROUNDS                  hotkey-to-paste rounds (default 10)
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
#include <iostream>
#include <map>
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
using wf::test::desktop::wait_until;

namespace {

// The fixed waits between the hotkey and the paste keystroke. The capture's copy: 0.05 s after
// clearing the clipboard, 0.1 s after releasing the modifiers, the first 0.05 s poll; 0.05 s after
// writing the correction. (The copy that checks the selection before the paste has no fixed wait:
// it reads the clipboard every 5 ms until the copied text is there.)
constexpr double kFixedWaitsMs = 250;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    fs::path tasks = fs::path("/proc") / std::to_string(out[i]) / "task";
    std::error_code ec;
    for (auto& t : fs::directory_iterator(tasks, ec)) {
      std::istringstream in(slurp(t.path() / "children"));
      for (pid_t c; in >> c;) out.push_back(c);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

long field_kb(const std::string& text, const std::string& name) {
  auto p = text.find(name + ":");
  if (p == std::string::npos) return 0;
  return std::strtol(text.c_str() + p + name.size() + 1, nullptr, 10);
}

struct Sample {
  long pss_kb = 0, rss_kb = 0, private_kb = 0;  // private: private clean + private dirty
  double cpu_s = 0;
  std::map<std::string, long> switches;  // per thread
  std::size_t processes = 0;
};

Sample sample(pid_t root) {
  Sample s;
  long ticks = sysconf(_SC_CLK_TCK);
  auto pids = process_tree(root);
  s.processes = pids.size();
  for (pid_t p : pids) {
    fs::path dir = fs::path("/proc") / std::to_string(p);
    std::string rollup = slurp(dir / "smaps_rollup");
    s.pss_kb += field_kb(rollup, "Pss");
    s.rss_kb += field_kb(rollup, "Rss");
    s.private_kb += field_kb(rollup, "Private_Clean") + field_kb(rollup, "Private_Dirty");
    std::string stat = slurp(dir / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(stat.substr(close + 2));
      std::string f;
      std::vector<std::string> fields;
      while (in >> f) fields.push_back(f);
      // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
      if (fields.size() > 12) s.cpu_s += (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    }
    std::error_code ec;
    for (auto& t : fs::directory_iterator(dir / "task", ec)) {
      std::string st = slurp(t.path() / "status");
      s.switches[t.path().string()] =
          field_kb(st, "voluntary_ctxt_switches") + field_kb(st, "nonvoluntary_ctxt_switches");
    }
  }
  return s;
}

// The largest contributors to the process's PSS, by mapped file (anonymous memory as "[anon]").
void print_top_mappings(pid_t pid, int count) {
  std::istringstream in(slurp(fs::path("/proc") / std::to_string(pid) / "smaps"));
  std::map<std::string, long> pss;
  std::string name = "[anon]";
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream l(line);
      std::string range, perms, offset, dev, inode, path;
      l >> range >> perms >> offset >> dev >> inode;
      std::getline(l, path);
      auto b = path.find_first_not_of(' ');
      name = b == std::string::npos ? "[anon]" : path.substr(b);
    } else if (line.starts_with("Pss:")) {
      pss[name] += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  std::vector<std::pair<long, std::string>> top;
  for (auto& [n, kb] : pss) top.emplace_back(kb, n);
  std::sort(top.rbegin(), top.rend());
  for (int i = 0; i < count && i < static_cast<int>(top.size()); ++i)
    std::printf("  %7.1f MB  %s\n", top[i].first / 1024.0, top[i].second.c_str());
}

bool maps_web_engine(pid_t pid) {
  std::istringstream in(slurp(fs::path("/proc") / std::to_string(pid) / "maps"));
  for (std::string line; std::getline(in, line);)
    if (line.find("libwebkit2gtk") != std::string::npos ||
        line.find("libjavascriptcoregtk") != std::string::npos)
      return true;
  return false;
}

void print_memory(const char* when, pid_t pid, const Sample& s) {
  std::printf(
      "%s: %zu process(es), PSS %.1f MB, unshared (private clean + dirty) %.1f MB, RSS %.1f MB; web engine "
      "%s\n",
      when, s.processes, s.pss_kb / 1024.0, s.private_kb / 1024.0, s.rss_kb / 1024.0,
      maps_web_engine(pid) ? "mapped" : "not mapped");
}

}  // namespace

int main() {
  const char* app_bin = std::getenv("WF_E2E_APP");
  const char* backend = std::getenv("WF_E2E_BACKEND_URL");
  if (!app_bin || !backend) {
    std::cerr << "footprint_driver: run it through bench/footprint\n";
    return 2;
  }
  int idle_s =
      std::atoi(std::getenv("FOOTPRINT_IDLE_SECONDS") ? std::getenv("FOOTPRINT_IDLE_SECONDS") : "60");
  int rounds = std::atoi(std::getenv("FOOTPRINT_ROUNDS") ? std::getenv("FOOTPRINT_ROUNDS") : "10");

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
  auto write_mode = [&](const std::string& mode) {
    wf::test::write_file(appdata.path() / "Wrenfold" / "settings.json",
                         "{\n  \"correction_mode\": \"" + mode +
                             "\",\n  \"voice_auto_fix\": true,\n  \"hotkey_check\": "
                             "\"ctrl+alt+d\",\n  \"hotkey_voice\": \"ctrl+alt+v\"\n}");
  };
  write_mode("auto");

  std::string out_path = (appdata.path() / "wrenfold.out").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(std::string("SUPABASE_URL=") + backend);
  env.push_back("SUPABASE_ANON_KEY=fake-anon-key");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = app_bin;
  std::vector<char*> argv{bin.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  auto stop_app = [&] {
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  };
  auto start_app = [&]() -> bool {
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      std::cerr << "footprint_driver: cannot start " << bin << "\n";
      return false;
    }
    if (!wait_until([&] { return slurp(out_path).find("[Wrenfold] Mode: ") != std::string::npos; }, 20s)) {
      std::cerr << "footprint_driver: the app did not start:\n" << slurp(out_path);
      stop_app();
      return false;
    }
    return true;
  };
  if (!start_app()) return 1;

  // Idle: a few seconds to settle, then the idle period.
  std::this_thread::sleep_for(5s);
  Sample a = sample(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  Sample b = sample(pid);
  double cpu = b.cpu_s - a.cpu_s;
  // Context switches of the threads that lived through the whole period (a switch in is a wake-up).
  long switched = 0;
  for (auto& [tid, n] : b.switches)
    if (auto it = a.switches.find(tid); it != a.switches.end()) switched += n - it->second;
  double wakeups_per_s = double(switched) / idle_s;
  print_memory("idle", pid, b);
  print_top_mappings(pid, 10);
  std::printf("idle: CPU %.3f s over %d s, %.2f wake-ups/s (context switches of all threads)\n", cpu, idle_s,
              wakeups_per_s);

  // Hotkey to pasted text.
  wf::test::desktop::start_gtk_thread();
  wf::test::desktop::TextViewWindow target("footprint-target");
  Display* dpy = XOpenDisplay(nullptr);
  KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), alt = XKeysymToKeycode(dpy, XK_Alt_L),
          d = XKeysymToKeycode(dpy, XK_d);
  // Gives the moment of the press.
  auto press_hotkey = [&] {
    XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(dpy, alt, True, CurrentTime);
    XTestFakeKeyEvent(dpy, d, True, CurrentTime);
    XSync(dpy, False);
    const auto t0 = Clock::now();
    XTestFakeKeyEvent(dpy, d, False, CurrentTime);
    XTestFakeKeyEvent(dpy, alt, False, CurrentTime);
    XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
    XSync(dpy, False);
    return t0;
  };
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    target.set_text("I recieve teh letter.");
    target.select(0, 21);
    if (!target.focus()) continue;
    std::this_thread::sleep_for(300ms);
    const auto t0 = press_hotkey();
    bool pasted = false;
    while (Clock::now() - t0 < 5s) {
      if (target.text() == "I receive the letter.") {
        pasted = true;
        break;
      }
      std::this_thread::sleep_for(500us);
    }
    if (pasted) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(600ms);  // the clipboard restore and the busy guard
  }
  stop_app();
  if (ms.empty()) {
    std::cerr << "footprint_driver: no paste arrived:\n" << slurp(out_path);
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2];
  std::printf(
      "hotkey to pasted text: median %.1f ms, min %.1f ms, max %.1f ms over %zu rounds (fixed waits %.0f "
      "ms)\n",
      median, ms.front(), ms.back(), ms.size(), kFixedWaitsMs);

  // Confirm mode: a popup opens (its card-window process starts at the press), is dismissed, and
  // after the linger time the app is back to its idle footprint.
  write_mode("confirm");
  if (!start_app()) return 1;
  std::this_thread::sleep_for(3s);
  target.set_text("I recieve teh letter.");
  target.select(0, 21);
  bool popup = false;
  if (target.focus()) {
    std::this_thread::sleep_for(300ms);
    press_hotkey();
    popup = wait_until(
        [&] {
          return process_tree(pid).size() > 1 &&
                 std::system("xdotool search --name 'Wrenfold — Correction' >/dev/null 2>&1") == 0;
        },
        10s);
    if (popup) {
      std::this_thread::sleep_for(500ms);
      Sample open = sample(pid);
      print_memory("popup open", pid, open);
      std::system("xdotool key Escape");
    }
  }
  if (!popup) std::printf("popup: did not open\n");
  const int linger_s = 20;
  std::this_thread::sleep_for(std::chrono::seconds(linger_s + 5));
  Sample after = sample(pid);
  print_memory("idle again, 25 s after the popup closed", pid, after);
  XCloseDisplay(dpy);
  stop_app();

  std::printf(
      "idle_pss_mb=%.1f idle_private_mb=%.1f idle_cpu_s=%.3f paste_overhead_ms=%.1f "
      "after_popup_pss_mb=%.1f\n",
      b.pss_kb / 1024.0, b.private_kb / 1024.0, cpu, median - kFixedWaitsMs, after.pss_kb / 1024.0);
  std::fflush(stdout);
  std::_Exit(0);
}
