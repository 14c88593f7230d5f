// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the end-to-end tests: the running wrenfold executable, the windows, tray icon,
// clipboard and notifications of the headless desktop, and the fixture that signs in beforehand and
// writes the settings. Header-only; the suites of tests/e2e/ include it.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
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
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// POSIX leaves this declaration to the program; App copies its child's environment from it.
extern char** environ;

namespace wf::test::e2e {

using namespace std::chrono_literals;
using namespace wf::test::desktop;
using wf::test::TempDir;

// A variable that is set but empty counts as unset. The result points into the environment or at
// `fallback`, so nothing is copied or owned.
inline const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Strips trailing newlines and spaces only; leading blanks and tabs stay.
inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The running application: its own data folder, output captured in a file.
class App {
 public:
  // `extra_env` holds NAME=VALUE entries that replace the test's own, and -NAME entries that remove
  // a variable. `program` replaces the built app (a copy of it elsewhere).
  App(const std::filesystem::path& appdata, const std::string& backend_url, const std::string& name = "app",
      const std::vector<std::string>& extra_env = {}, const std::string& program = {})
      : out_(appdata / (name + ".out")) {
    std::vector<std::string> own = {"APPDATA=" + appdata.string(), "SUPABASE_URL=" + backend_url,
                                    "SUPABASE_ANON_KEY=fake-anon-key"};
    std::vector<std::string> removed;
    for (const auto& e : extra_env)
      (e.starts_with("-") ? removed : own).push_back(e.starts_with("-") ? e.substr(1) + "=" : e);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const bool replaced = std::any_of(own.begin(), own.end(), [&](const std::string& o) {
        return kv.starts_with(o.substr(0, o.find('=') + 1));
      });
      const bool gone = std::any_of(removed.begin(), removed.end(),
                                    [&](const std::string& r) { return kv.starts_with(r); });
      if (!replaced && !gone) env.push_back(kv);
    }
    // A later entry for the same name wins.
    for (const auto& o : own) {
      std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(o.substr(0, o.find('=') + 1)); });
      env.push_back(o);
    }
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = program.empty() ? env_or("WF_E2E_APP", "build/bin/wrenfold") : program;
    std::vector<char*> argv{bin.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    started_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~App() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGTERM);
      if (!wait_exit(3s)) {
        kill(pid_, SIGKILL);
        wait_exit(3s);
      }
    }
  }
  bool started() const { return pid_ > 0; }
  // The app's child processes by name (the card-window process among them, while it runs).
  std::vector<std::string> children() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream in(t.path() / "children");
      for (int c; in >> c;) {
        std::ifstream comm("/proc/" + std::to_string(c) + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
      }
    }
    return names;
  }
  // The process ids of the app's children whose name (as /proc shows it, 15 characters at most)
  // is `name`.
  std::vector<pid_t> child_pids(const std::string& name) const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream in(t.path() / "children");
      for (int c; in >> c;) {
        std::ifstream comm("/proc/" + std::to_string(c) + "/comm");
        std::string n;
        if (std::getline(comm, n) && n == name) pids.push_back(c);
      }
    }
    return pids;
  }
  // True when the app's own process has the web engine mapped.
  bool maps_web_engine() const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find("libwebkit2gtk") != std::string::npos ||
          line.find("libjavascriptcoregtk") != std::string::npos)
        return true;
    return false;
  }
  std::string output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool wait_output(const std::string& part, std::chrono::milliseconds bound = 10s) const {
    return wait_until([&] { return output().find(part) != std::string::npos; }, bound);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        exited_ = std::chrono::steady_clock::now();
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::chrono::milliseconds lifetime() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(exited_ - started_);
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_, exited_;
};

// `name` becomes an anchored regular expression: "Wrenfold" does not match "Wrenfold — Settings",
// but special characters in a name would act as pattern syntax.
inline std::vector<std::string> window_ids(const std::string& name) {
  std::vector<std::string> ids;
  std::istringstream in(sh("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

// Returns the first match, or an empty string when the time runs out, which callers have to check.
inline std::string wait_window(const std::string& name, std::chrono::milliseconds bound = 15s) {
  std::string id;
  wait_until(
      [&] {
        auto ids = window_ids(name);
        if (!ids.empty()) id = ids.front();
        return !id.empty();
      },
      bound);
  return id;
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

inline Geometry window_geometry(const std::string& id) {
  Geometry g;
  std::string out = sh("xwininfo -id " + id);
  std::smatch m;
  // Takes the number after a label, so "Width: 560" gives 560. A missing label gives 0, and a
  // window that has gone yields an all-zero Geometry.
  auto grab = [&](const char* label) {
    std::regex re(std::string(label) + R"(:\s+(-?\d+))");
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
  };
  g.x = grab("Absolute upper-left X");
  g.y = grab("Absolute upper-left Y");
  g.w = grab("Width");
  g.h = grab("Height");
  return g;
}

// The tray icon: the small window that the tray host "panel" embeds.
inline std::optional<Geometry> tray_icon() {
  std::string tree = sh("xwininfo -root -tree");
  std::istringstream in(tree);
  bool in_panel = false;
  // xwininfo prints size, position in the parent, then position on the screen. "24x24+0+0
  // +1256+0" gives a 24 by 24 icon at 1256,0; the first pair of offsets is matched but not
  // captured.
  std::regex child(R"((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
  for (std::string line; std::getline(in, line);) {
    // The tree lists a window's children after it, so matching starts only below the panel's line.
    if (line.find("\"panel\": (\"panel\" \"trayer\")") != std::string::npos) {
      in_panel = true;
      continue;
    }
    if (!in_panel) continue;
    std::smatch m;
    if (std::regex_search(line, m, child)) {
      int w = std::stoi(m[1]), h = std::stoi(m[2]);
      if (w >= 16 && w <= 32 && h >= 16 && h <= 32) return Geometry{std::stoi(m[3]), std::stoi(m[4]), w, h};
    }
    if (line.find("\"trayer\"") != std::string::npos) break;
  }
  return std::nullopt;
}

// The owner of an X selection has to answer the request; the timeout keeps an owner that does not
// respond from hanging the test.
inline std::string clipboard() {
  return sh("timeout 5 xclip -o -selection clipboard 2>/dev/null");
}
inline void set_clipboard(const std::string& text) {
  // xclip must stay alive to serve the selection, so it runs in the background with its output
  // redirected, leaving nothing for sh to wait on. `text` stands in single quotes and must not
  // contain one.
  sh("printf '%s' '" + text + "' | xclip -i -selection clipboard -loops 0 >/dev/null 2>&1 &");
  // The background start returns before xclip owns the selection, hence the read-back.
  wait_until([&] { return clipboard() == text; });
}

// Saves a part of the screen (the top right unless `crop` says otherwise) when WF_SCREENSHOTS names
// a folder.
inline void screenshot(const std::string& name, const std::string& crop = "560x420+720+0") {
  const char* dir = std::getenv("WF_SCREENSHOTS");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  // +repage drops the crop's offset, so the image starts at its own corner.
  sh("import -window root -crop " + crop + " +repage '" + std::string(dir) + "/" + name + ".png'");
}

inline std::string notifications() {
  // dunst's history holds closed notifications, so those on screen are closed first. Take a
  // screenshot of a popup before calling this.
  sh("dunstctl close-all");
  return sh("dunstctl history");
}

// The pixels of a window as the screen shows them (0xRRGGBB; no compositor runs, so the root holds
// them), read with XGetImage.
class Snapshot {
 public:
  // Without a display or an image the pixels stay 0, which reads as black. The rectangle must lie
  // within the screen, or XGetImage raises an X error.
  explicit Snapshot(const Geometry& g) : w_(g.w), h_(g.h), rgb_(std::size_t(g.w) * g.h, 0) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    if (XImage* image =
            XGetImage(d, DefaultRootWindow(d), g.x, g.y, unsigned(g.w), unsigned(g.h), AllPlanes, ZPixmap)) {
      // Shifts the mask down to its lowest bit, then the pixel by as much: 0x5b8cff with mask
      // 0xff0000 shifts by 16 and gives 0x5b. The packing below relies on channels of 8 bits.
      auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
          mask >>= 1;
          ++shift;
        }
        return std::uint32_t((pixel >> shift) & mask);
      };
      for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x) {
          unsigned long p = XGetPixel(image, x, y);
          rgb_[std::size_t(y) * w_ + x] = channel(p, image->red_mask) << 16 |
                                          channel(p, image->green_mask) << 8 | channel(p, image->blue_mask);
        }
      XDestroyImage(image);
    }
    XCloseDisplay(d);
  }
  int width() const { return w_; }
  int height() const { return h_; }
  // No bounds check: x and y must lie inside width() and height().
  std::uint32_t at(int x, int y) const { return rgb_[std::size_t(y) * w_ + x]; }

 private:
  int w_, h_;
  std::vector<std::uint32_t> rgb_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the variable is turned into a string, which must not be built from null.
    // Skipping here also keeps the test body from running.
    if (!have_display() || !std::getenv("WF_E2E_BACKEND_URL")) GTEST_SKIP() << "needs scripts/test.d/50-e2e";
    start_gtk_thread();
    backend_ = std::getenv("WF_E2E_BACKEND_URL");
    sh("dunstctl close-all");
  }

  // A stored session of the fake backend's default account, made by a real sign-in.
  void sign_in_beforehand() {
    wf::test::ScopedEnv env("APPDATA", appdata_.str().c_str());
    auto values = wf::config::from_environment();
    values.SUPABASE_URL = backend_;
    values.SUPABASE_ANON_KEY = "fake-anon-key";
    values.WRENFOLD_API_BASE = backend_ + "/functions/v1";
    wf::config::replace(values);
    wf::platform::services().http = std::make_shared<wf::platform::linux_os::CurlHttpClient>();
    wf::auth::sign_in("reader@example.com", "correct-horse");
  }

  // The values go into the JSON unescaped, so they must not hold quotes or backslashes.
  void write_settings(const std::string& mode, const std::string& check = "ctrl+alt+d") {
    std::filesystem::create_directories(appdata_.path() / "Wrenfold");
    wf::test::write_file(appdata_.path() / "Wrenfold" / "settings.json",
                         "{\n  \"correction_mode\": \"" + mode +
                             "\",\n  \"voice_auto_fix\": true,\n  \"hotkey_check\": \"" + check +
                             "\",\n  \"hotkey_voice\": \"ctrl+alt+v\"\n}");
  }

  // Opens the tray menu and chooses the item `ups` places above its end (1: Quit).
  void choose_from_tray(int ups) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    auto icon = tray_icon();
    ASSERT_TRUE(icon.has_value());
    sh("xdotool mousemove " + std::to_string(icon->x + icon->w / 2) + " " +
       std::to_string(icon->y + icon->h / 2) + " click 3");
    std::this_thread::sleep_for(500ms);
    // The first Up in a fresh menu wraps to the last item, so 2 sends "Up Up Return" and picks
    // "Settings...", just above Quit.
    std::string keys;
    for (int i = 0; i < ups; ++i) keys += " Up";
    sh("xdotool key" + keys + " Return");
  }

  // Waits for the mode line first and the icon second, then checks what was printed up to that
  // point; later toolkit warnings need a check of their own.
  void wait_running(App& app) {
    ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: ")) << app.output();
    ASSERT_TRUE(wait_until([] { return tray_icon().has_value(); }, 10s)) << "no tray icon";
    std::this_thread::sleep_for(300ms);
    expect_no_toolkit_complaints(app);
  }

  // GLib's warnings and criticals (GTK, GDK, WebKit) have no place in a normal run's output.
  static void expect_no_toolkit_complaints(const App& app) {
    const std::string out = app.output();
    for (const char* mark : {"WARNING **", "CRITICAL **"})
      EXPECT_EQ(out.find(mark), std::string::npos) << out;
  }

  // An App local to a test body is destroyed before this member, so the process has been stopped
  // by the time the folder goes.
  TempDir appdata_;
  std::string backend_;
};

}  // namespace wf::test::e2e
