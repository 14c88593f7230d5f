// End to end: the real wrenfold executable in a headless desktop (Xvfb, openbox, trayer, dunst)
// against the standalone fake backend, driven with xdotool and xclip like a user would, with a
// target window of the test's own. Run by scripts/test.d/50-e2e, which provides the session, and in
// part against the local backend by scripts/test.d/55-e2e-local-backend.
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
#include <thread>

#include <nlohmann/json.hpp>

#include "account/auth.h"
#include "platform/linux/curl_http.h"
#include "platform/services.h"
#include "platform_desktop/x_session.h"
#include "storage/config.h"
#include "support/temp_dir.h"
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace wf::test::desktop;
using wf::test::TempDir;

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The running application: its own data folder, output captured in a file.
class App {
 public:
  App(const std::filesystem::path& appdata, const std::string& backend_url, const std::string& name = "app")
      : out_(appdata / (name + ".out")) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("APPDATA=") || kv.starts_with("SUPABASE_URL=") ||
          kv.starts_with("SUPABASE_ANON_KEY="))
        continue;
      env.push_back(kv);
    }
    env.push_back("APPDATA=" + appdata.string());
    env.push_back("SUPABASE_URL=" + backend_url);
    env.push_back("SUPABASE_ANON_KEY=fake-anon-key");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = env_or("WF_E2E_APP", "build/bin/wrenfold");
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
  pid_t pid() const { return pid_; }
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

std::vector<std::string> window_ids(const std::string& name) {
  std::vector<std::string> ids;
  std::istringstream in(sh("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

std::string wait_window(const std::string& name, std::chrono::milliseconds bound = 15s) {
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

Geometry window_geometry(const std::string& id) {
  Geometry g;
  std::string out = sh("xwininfo -id " + id);
  std::smatch m;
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
std::optional<Geometry> tray_icon() {
  std::string tree = sh("xwininfo -root -tree");
  std::istringstream in(tree);
  bool in_panel = false;
  std::regex child(R"((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
  for (std::string line; std::getline(in, line);) {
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

std::string clipboard() {
  return sh("timeout 5 xclip -o -selection clipboard 2>/dev/null");
}
void set_clipboard(const std::string& text) {
  sh("printf '%s' '" + text + "' | xclip -i -selection clipboard -loops 0 >/dev/null 2>&1 &");
  wait_until([&] { return clipboard() == text; });
}

// Saves the top right of the screen when WF_SCREENSHOTS names a folder.
void screenshot(const std::string& name) {
  const char* dir = std::getenv("WF_SCREENSHOTS");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  sh("import -window root -crop 560x420+720+0 +repage '" + std::string(dir) + "/" + name + ".png'");
}

std::string notifications() {
  sh("dunstctl close-all");
  return sh("dunstctl history");
}

// The pixels of a window as the screen shows them (0xRRGGBB; no compositor runs, so the root holds
// them), read with XGetImage.
class Snapshot {
 public:
  explicit Snapshot(const Geometry& g) : w_(g.w), h_(g.h), rgb_(std::size_t(g.w) * g.h, 0) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    if (XImage* image =
            XGetImage(d, DefaultRootWindow(d), g.x, g.y, unsigned(g.w), unsigned(g.h), AllPlanes, ZPixmap)) {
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
  std::uint32_t at(int x, int y) const { return rgb_[std::size_t(y) * w_ + x]; }

 private:
  int w_, h_;
  std::vector<std::uint32_t> rgb_;
};

// The sign-in page's accent colour (#5b8cff), which fills the active tab and the submit button.
bool is_accent(std::uint32_t rgb) {
  auto near = [](std::uint32_t v, int want) { return std::abs(int(v & 0xff) - want) <= 6; };
  return near(rgb >> 16, 0x5b) && near(rgb >> 8, 0x8c) && near(rgb, 0xff);
}

// The two tabs of the sign-in window, found on the screen: the active one is the first band of rows
// with an accent fill about half the window wide (the logo above it is small, the submit button below
// spans the whole form); the other tab has the same size beside it. Points are relative to the window.
struct Tabs {
  int left_x = 0, right_x = 0, y = 0;  // a point inside each tab, beside its label
  bool left_active = false;
};

std::optional<Tabs> find_tabs(const Snapshot& s) {
  int band_top = -1, band_bottom = -1, x0 = 0, x1 = 0;
  for (int y = 0; y < s.height(); ++y) {
    int first = -1, last = -1, count = 0;
    for (int x = 0; x < s.width(); ++x)
      if (is_accent(s.at(x, y))) {
        if (first < 0) first = x;
        last = x;
        ++count;
      }
    bool tab_row = count >= s.width() / 5 && last - first < s.width() * 6 / 10;
    if (tab_row && band_top < 0) {
      band_top = y;
      x0 = first;
      x1 = last;
    }
    if (tab_row) band_bottom = y;
    if (!tab_row && band_top >= 0) break;
  }
  if (band_top < 0 || band_bottom - band_top < 10) return std::nullopt;
  Tabs t;
  t.y = (band_top + band_bottom) / 2;
  t.left_active = x0 < s.width() / 2;
  int tab_width = x1 - x0;
  if (t.left_active) {
    t.left_x = x0 + 10;
    t.right_x = x1 + 10;
  } else {
    t.left_x = x0 - tab_width + 10;
    t.right_x = x0 + 10;
  }
  return t;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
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
    wf::auth::reset_for_tests();
    wf::auth::sign_in("reader@example.com", "correct-horse");
  }

  void write_settings(const std::string& mode, const std::string& check = "ctrl+alt+d") {
    std::filesystem::create_directories(appdata_.path() / "Wrenfold");
    wf::test::write_file(appdata_.path() / "Wrenfold" / "settings.json",
                         "{\n  \"correction_mode\": \"" + mode +
                             "\",\n  \"voice_auto_fix\": true,\n  \"hotkey_check\": \"" + check +
                             "\",\n  \"hotkey_voice\": \"ctrl+alt+v\"\n}");
  }

  // Opens the tray menu and chooses the item `ups` places above its end (1: Quit).
  void choose_from_tray(int ups) {
    auto icon = tray_icon();
    ASSERT_TRUE(icon.has_value());
    sh("xdotool mousemove " + std::to_string(icon->x + icon->w / 2) + " " +
       std::to_string(icon->y + icon->h / 2) + " click 3");
    std::this_thread::sleep_for(500ms);
    std::string keys;
    for (int i = 0; i < ups; ++i) keys += " Up";
    sh("xdotool key" + keys + " Return");
  }

  void wait_running(App& app) {
    ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: ")) << app.output();
    ASSERT_TRUE(wait_until([] { return tray_icon().has_value(); }, 10s)) << "no tray icon";
    std::this_thread::sleep_for(300ms);
  }

  TempDir appdata_;
  std::string backend_;
};

// A user's first road (sign in or up, the tray, both correction modes): run against the fake backend
// and, selected by this name, against the local backend (scripts/test.d/55-e2e-local-backend).
class EndToEndRoad : public EndToEnd {};

TEST_F(EndToEndRoad, NoSessionShowsSignInThenTheTrayAndStartsInOrder) {
  App app(appdata_.path(), backend_);
  ASSERT_TRUE(app.started());
  std::string id = wait_window("Wrenfold \u2014 Sign in");
  ASSERT_FALSE(id.empty()) << app.output();
  EXPECT_FALSE(tray_icon().has_value());
  sh("xdotool windowactivate --sync " + id);
  std::this_thread::sleep_for(500ms);
  // The e-mail field has the focus when the window opens.
  sh("xdotool type --delay 20 'reader@example.com'; xdotool key Tab; "
     "xdotool type --delay 20 'correct-horse'; xdotool key Return");
  ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: ", 15s)) << app.output();
  EXPECT_TRUE(wait_until([] { return tray_icon().has_value(); }, 10s));
  EXPECT_TRUE(window_ids("Wrenfold \u2014 Sign in").empty());
  std::string out = app.output();
  std::vector<std::string> order = {
      "[Wrenfold] Not signed in \u2014 showing sign-in window.", "[Wrenfold] Signed in as reader@example.com",
      "[Penmoor] Hotkeys: ctrl+alt+d -> correction, ctrl+alt+v -> voice question", "[Wrenfold] Running.",
      "[Wrenfold] Mode: confirm (change anytime from the tray icon)"};
  std::size_t at = 0;
  for (const auto& line : order) {
    auto p = out.find(line, at);
    EXPECT_NE(p, std::string::npos) << line << "\n" << out;
    if (p != std::string::npos) at = p + line.size();
  }
  EXPECT_TRUE(std::filesystem::exists(appdata_.path() / "Wrenfold" / "auth.json"));

  // The menu as the user sees it.
  if (auto icon = tray_icon()) {
    sh("xdotool mousemove " + std::to_string(icon->x + icon->w / 2) + " " +
       std::to_string(icon->y + icon->h / 2) + " click 3");
    std::this_thread::sleep_for(700ms);
    screenshot("tray-menu");
    sh("xdotool key Escape");
    std::this_thread::sleep_for(300ms);
  }

  // A second start exits at once with status 0, after its notice has been answered.
  auto before = window_ids("Wrenfold");  // the tray icon carries the name too
  App second(appdata_.path(), backend_, "second");
  std::string box;
  wait_until(
      [&] {
        for (auto& id : window_ids("Wrenfold"))
          if (std::find(before.begin(), before.end(), id) == before.end()) box = id;
        return !box.empty();
      },
      10s);
  ASSERT_FALSE(box.empty()) << second.output();
  std::this_thread::sleep_for(300ms);
  sh("xdotool windowactivate --sync " + box + " key Return");
  auto status = second.wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(trim(second.output()), "[Wrenfold] Already running \u2014 exiting.");

  // Quit from the tray menu: the process ends with status 0.
  choose_from_tray(1);
  status = app.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0);
}

TEST_F(EndToEndRoad, AutoModePastesTheCorrectionAndRestoresTheClipboard) {
  sign_in_beforehand();
  write_settings("auto");
  App app(appdata_.path(), backend_);
  wait_running(app);
  TextViewWindow target("wf-e2e-target");
  target.set_text("Before. I recieve teh letter. After.");
  target.select(8, 29);
  ASSERT_TRUE(target.focus());
  set_clipboard("what the user had");
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");
  EXPECT_TRUE(wait_until([&] { return target.text() == "Before. I receive the letter. After."; }, 10s))
      << target.text() << "\n"
      << app.output();
  EXPECT_TRUE(wait_until([] { return clipboard() == "what the user had"; }, 5s)) << clipboard();
}

TEST_F(EndToEndRoad, ConfirmModePopupNearTheTopRightEnterPastesEscapeKeeps) {
  sign_in_beforehand();
  write_settings("confirm");
  App app(appdata_.path(), backend_);
  wait_running(app);
  // The web engine stays out of the app: card windows open in a process of their own.
  EXPECT_FALSE(app.maps_web_engine());
  EXPECT_TRUE(app.children().empty());
  TextViewWindow target("wf-e2e-target");
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "Enter" : "Escape");
    target.set_text("I recieve teh letter.");
    target.select(0, 21);
    ASSERT_TRUE(target.focus());
    sh("xdotool key ctrl+alt+d");
    std::string popup = wait_window("Wrenfold \u2014 Correction");
    ASSERT_FALSE(popup.empty()) << app.output();
    EXPECT_FALSE(app.maps_web_engine());
    const auto children = app.children();
    EXPECT_NE(std::find(children.begin(), children.end(), "wrenfold-cards"), children.end());
    Geometry g = window_geometry(popup);
    EXPECT_GT(g.x + g.w, 1280 - 80);
    EXPECT_LT(g.y, 120);
    std::this_thread::sleep_for(600ms);
    sh(std::string("xdotool key ") + (accept ? "Return" : "Escape"));
    ASSERT_TRUE(wait_until([&] { return window_ids("Wrenfold \u2014 Correction").empty(); }, 5s));
    if (accept) {
      EXPECT_TRUE(wait_until([&] { return target.text() == "I receive the letter."; }, 5s)) << target.text();
    } else {
      std::this_thread::sleep_for(700ms);
      EXPECT_EQ(target.text(), "I recieve teh letter.");
    }
  }
}

// The first start on a new machine: no account yet. The user signs up in the sign-in window, which
// closes on the new session, and the first selection is corrected by the local backend's real
// spelling work. Needs the local backend (scripts/test.d/55-e2e-local-backend), whose sign-up
// answers with a session.
TEST_F(EndToEndRoad, SignUpInTheSignInWindowThenAutoModeCorrectsTheSelection) {
  if (!std::getenv("WF_E2E_LOCAL_BACKEND"))
    GTEST_SKIP() << "needs the local backend's sign-up and correction (scripts/test.d/55-e2e-local-backend)";
  const std::string address = "new.reader." + std::to_string(getpid()) + "@example.com";
  write_settings("auto");
  App app(appdata_.path(), backend_);
  ASSERT_TRUE(app.started());
  std::string id = wait_window("Wrenfold \u2014 Sign in");
  ASSERT_FALSE(id.empty()) << app.output();
  EXPECT_FALSE(tray_icon().has_value());
  sh("xdotool windowactivate --sync " + id);

  // The "Sign up" tab: a click on it, then the active fill has moved there.
  Geometry g = window_geometry(id);
  std::optional<Tabs> tabs;
  ASSERT_TRUE(wait_until([&] { return (tabs = find_tabs(Snapshot(g))) && tabs->left_active; }, 10s))
      << "the sign-in window shows no active \"Sign in\" tab";
  std::this_thread::sleep_for(300ms);
  sh("xdotool mousemove " + std::to_string(g.x + tabs->right_x) + " " + std::to_string(g.y + tabs->y) +
     " click 1");
  ASSERT_TRUE(wait_until(
      [&] {
        Snapshot s(g);
        return is_accent(s.at(tabs->right_x, tabs->y)) && !is_accent(s.at(tabs->left_x, tabs->y));
      },
      5s))
      << "the \"Sign up\" tab did not become active";
  // The click took the focus from the e-mail field; Tab gives it back.
  sh("xdotool key Tab; xdotool type --delay 20 '" + address +
     "'; xdotool key Tab; xdotool type --delay 20 'new-horse-battery'; xdotool key Return");
  ASSERT_TRUE(app.wait_output("[Wrenfold] Signed in as " + address, 15s)) << app.output();
  EXPECT_TRUE(wait_until([] { return window_ids("Wrenfold \u2014 Sign in").empty(); }, 5s));
  ASSERT_TRUE(wait_until([] { return tray_icon().has_value(); }, 10s)) << "no tray icon\n" << app.output();
  ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: auto")) << app.output();
  EXPECT_TRUE(std::filesystem::exists(appdata_.path() / "Wrenfold" / "auth.json"));
  std::this_thread::sleep_for(300ms);

  TextViewWindow target("wf-e2e-target");
  target.set_text("I beleive teh cat sat on teh mat");
  target.select(0, 32);
  ASSERT_EQ(target.selected_text(), "I beleive teh cat sat on teh mat");
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");
  EXPECT_TRUE(wait_until([&] { return target.text() == "I believe the cat sat on the mat"; }, 10s))
      << target.text() << "\n"
      << app.output();
}

TEST_F(EndToEnd, SettingsFromTheTrayMoveTheCorrectionHotkey) {
  sign_in_beforehand();
  write_settings("auto");
  App app(appdata_.path(), backend_);
  wait_running(app);
  choose_from_tray(2);  // "Settings..."
  std::string settings = wait_window("Wrenfold \u2014 Settings");
  ASSERT_FALSE(settings.empty()) << app.output();
  sh("xdotool windowactivate --sync " + settings);
  std::this_thread::sleep_for(600ms);
  sh("xdotool key Tab Return");  // the first "Change" (text correction)
  std::this_thread::sleep_for(600ms);
  sh("xdotool key ctrl+alt+e");
  ASSERT_TRUE(app.wait_output("[Penmoor] Hotkeys: ctrl+alt+e -> correction, ctrl+alt+v -> voice question"))
      << app.output();
  // The settings window may stay open: the hotkeys work while it shows.

  TextViewWindow target("wf-e2e-target");
  target.set_text("teh end");
  target.select(0, 7);
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");  // the old combination does nothing now
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(target.text(), "teh end");
  ASSERT_TRUE(target.focus());
  target.select(0, 7);
  sh("xdotool key ctrl+alt+e");
  EXPECT_TRUE(wait_until([&] { return target.text() == "the end"; }, 10s)) << target.text() << app.output();
}

TEST_F(EndToEnd, UnreachableBackendNotifiesAndLeavesTheTextAlone) {
  sign_in_beforehand();
  write_settings("auto");
  App app(appdata_.path(), "http://127.0.0.1:9");  // nothing listens there
  wait_running(app);
  TextViewWindow target("wf-e2e-target");
  target.set_text("I recieve teh letter.");
  target.select(0, 21);
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");
  ASSERT_TRUE(app.wait_output("Could not reach", 15s)) << app.output();
  std::this_thread::sleep_for(500ms);
  screenshot("notification");
  std::string history;
  EXPECT_TRUE(wait_until(
      [&] {
        history = notifications();
        return history.find("Could not reach") != std::string::npos;
      },
      5s))
      << history;
  EXPECT_EQ(target.text(), "I recieve teh letter.");
}

TEST_F(EndToEnd, SessionCheckWithoutConnectionIsToldAndTheAppStaysUsable) {
  sign_in_beforehand();
  write_settings("auto");
  // The stored session has expired; its refresh cannot reach the service.
  auto path = appdata_.path() / "Wrenfold" / "auth.json";
  auto session = nlohmann::json::parse(wf::test::read_file(path));
  session["expires_at"] = 1;
  wf::test::write_file(path, session.dump(2));
  App app(appdata_.path(), "http://127.0.0.1:9");
  wait_running(app);
  std::string out = app.output();
  EXPECT_NE(out.find("[Wrenfold] No connection: "), std::string::npos) << out;
  EXPECT_NE(out.find("[Wrenfold] Signed in as reader@example.com"), std::string::npos) << out;
  EXPECT_EQ(out.find("Not signed in"), std::string::npos) << out;
  std::string history;
  EXPECT_TRUE(wait_until(
      [&] {
        history = notifications();
        return history.find("Could not reach the Wrenfold service to check your sign-in.") !=
               std::string::npos;
      },
      5s))
      << history;
  EXPECT_TRUE(std::filesystem::exists(path));  // the session is kept for the next try
  // Usable: a double click on the icon opens the settings window.
  auto icon = tray_icon();
  ASSERT_TRUE(icon.has_value());
  sh("xdotool mousemove " + std::to_string(icon->x + icon->w / 2) + " " +
     std::to_string(icon->y + icon->h / 2) + " click --repeat 2 --delay 80 1");
  EXPECT_FALSE(wait_window("Wrenfold \u2014 Settings").empty()) << app.output();
}

TEST_F(EndToEnd, HotkeyTakenByAnotherProgramIsToldAndTheAppStaysUsable) {
  sign_in_beforehand();
  write_settings("auto", "ctrl+alt+g");
  // Another program holds ctrl+alt+g in every lock state.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode g = XKeysymToKeycode(other, XK_g);
  for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(other, g, ControlMask | Mod1Mask | lock, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
  XSync(other, False);
  App app(appdata_.path(), backend_);
  wait_running(app);
  EXPECT_NE(app.output().find("[Wrenfold] Hotkey not available: "), std::string::npos) << app.output();
  std::string history;
  EXPECT_TRUE(wait_until(
      [&] {
        history = notifications();
        return history.find("Choose another combination in Settings.") != std::string::npos;
      },
      5s))
      << history;
  // The rest of the program is there: the tray menu opens the settings window.
  choose_from_tray(2);
  EXPECT_FALSE(wait_window("Wrenfold \u2014 Settings").empty()) << app.output();
  XCloseDisplay(other);
}

}  // namespace
