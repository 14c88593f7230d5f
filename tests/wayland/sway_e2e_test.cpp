// SPDX-License-Identifier: GPL-3.0-or-later
// End to end on Wayland: the real wrenfold executable in a headless sway session against the
// standalone fake backend, with GTK 3 text windows of the test's own as targets, keys from a
// virtual keyboard (the hotkey reaches Wrenfold through the sway binding it set up) and the
// clipboard set and read with wl-clipboard. Run by scripts/test.d/52-e2e-sway.
#include <nlohmann/json.hpp>

#include <csignal>

#include "e2e/e2e_support.h"
#include "platform/linux/wayland/virtual_keyboard.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform_desktop/sni_watcher.h"

namespace {

using namespace wf::test::e2e;
namespace wl = wf::platform::linux_os::wayland;

const std::string kPopup = "Wrenfold \u2014 Correction";

nlohmann::json sway_tree() {
  return nlohmann::json::parse(sh("swaymsg -r -t get_tree"));
}

// The titles of sway's windows, and the focused one's ("" when none).
struct Windows {
  std::vector<std::string> titles;
  std::string focused;
};

Windows windows() {
  Windows w;
  std::function<void(const nlohmann::json&)> visit = [&](const nlohmann::json& node) {
    const std::string type = node.value("type", "");
    if ((type == "con" || type == "floating_con") && node.contains("name") && node["name"].is_string()) {
      w.titles.push_back(node["name"]);
      if (node.value("focused", false)) w.focused = node["name"];
    }
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& c : node[key]) visit(c);
  };
  visit(sway_tree());
  return w;
}

bool has_window(const std::string& title) {
  auto t = windows().titles;
  return std::find(t.begin(), t.end(), title) != t.end();
}

bool focus(const std::string& title) {
  return wait_until([&] {
    if (windows().focused == title) return true;
    sh("swaymsg '[title=\"^" + title + "$\"] focus' >/dev/null 2>&1");
    return false;
  });
}

// The screen as grim reads it (wlr-screencopy), one 0xRRGGBB value per pixel.
struct Screen {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels.at(static_cast<std::size_t>(y) * width + x); }
};

Screen screen(const std::filesystem::path& file) {
  sh("grim -t ppm '" + file.string() + "' 2>/dev/null");
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int max = 0;
  Screen s;
  in >> magic >> s.width >> s.height >> max;
  in.get();
  std::vector<unsigned char> rgb(static_cast<std::size_t>(s.width) * s.height * 3);
  in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  if (magic != "P6" || !in) return {};
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    s.pixels.push_back(std::uint32_t(rgb[i]) << 16 | std::uint32_t(rgb[i + 1]) << 8 | rgb[i + 2]);
  return s;
}

// The popup's place on the 1280x800 output: 460x280, 24 px from the top and the right edge.
constexpr int kPopupLeft = 1280 - 24 - 460, kPopupTop = 24, kPopupRight = 1280 - 24, kPopupBottom = 24 + 280;

// How many of a grid of points inside the popup's place differ from the screen before it, and how
// many just outside it differ from the target window's empty background (which turns a shade
// darker when the window loses the keyboard).
std::pair<int, int> changed_inside_and_outside(const Screen& before, const Screen& now) {
  int inside = 0, outside = 0;
  if (before.pixels.empty() || now.pixels.size() != before.pixels.size()) return {0, 0};
  for (int x = kPopupLeft + 20; x < kPopupRight - 20; x += 40)
    for (int y = kPopupTop + 20; y < kPopupBottom - 20; y += 40) inside += before.at(x, y) != now.at(x, y);
  const std::uint32_t background = now.at(400, 500);
  for (int y = kPopupTop + 20; y < kPopupBottom - 20; y += 40) {
    outside += now.at(kPopupLeft - 8, y) != background;
    outside += now.at(kPopupRight + 8, y) != background;
  }
  return {inside, outside};
}

// The user's keyboard: a virtual keyboard of the test's own.
wl::VirtualKeyboard& keys() {
  static auto connection = wl::WaylandConnection::open();
  static auto keyboard = wl::VirtualKeyboard::create(connection);
  return *keyboard;
}

// Content another program put on the clipboard: wl-copy serving it until it is replaced (then it
// ends) or the object goes (then it is stopped by its PID).
class CopiedByAnother {
 public:
  CopiedByAnother(const std::filesystem::path& file, const std::string& type) {
    pid_ = std::stoi(
        sh("wl-copy --foreground --type '" + type + "' <'" + file.string() + "' >/dev/null 2>&1 & echo $!"));
  }
  ~CopiedByAnother() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
};

std::string paste(const std::string& type = "") {
  return sh("wl-paste --no-newline" + (type.empty() ? "" : " --type '" + type + "'") + " 2>/dev/null");
}

class SwayEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    if (!std::getenv("SWAYSOCK") || !std::getenv("WF_E2E_BACKEND_URL"))
      GTEST_SKIP() << "needs scripts/test.d/52-e2e-sway";
    start_gtk_thread();
    backend_ = std::getenv("WF_E2E_BACKEND_URL");
  }

  // Started, signed in, with its hotkeys bound in sway.
  void wait_started(App& app) {
    ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: ")) << app.output();
    ASSERT_TRUE(app.wait_output("[Wrenfold] Desktop: sway on Wayland")) << app.output();
  }

  void press_hotkey(const std::string& target) {
    ASSERT_TRUE(focus(target));
    keys().send("ctrl+alt+d");
  }

  // Waits until the popup covers its place at the top right of the screen as it was `before`.
  bool wait_popup(const Screen& before) {
    return wait_until(
        [&] { return changed_inside_and_outside(before, screen(appdata_.path() / "now.ppm")).first > 20; },
        15s);
  }
};

// The road of one correction in both modes, with what the user had on the clipboard (a text, an
// image) back afterwards in every format.
TEST_F(SwayEndToEnd, CorrectionPastesThroughTheSwayBindingAndTheClipboardComesBack) {
  const struct {
    const char* mode;
    const char* before_type;
    std::string before;
  } cases[] = {
      {"auto", "text/plain;charset=utf-8", "what the user had"},
      {"auto", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes", 30)},
      {"confirm", "text/plain;charset=utf-8", "what the user had"},
      {"confirm", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes", 30)},
  };
  sign_in_beforehand();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " with " + c.before_type);
    write_settings(c.mode);
    App app(appdata_.path(), backend_);
    wait_started(app);
    TextViewWindow target("wf-sway-target");
    ASSERT_TRUE(wait_until([] { return has_window("wf-sway-target"); }));
    target.set_text("Before. I recieve teh letter. After.");
    target.select(8, 29);
    const auto file = appdata_.path() / "before";
    wf::test::write_file(file, c.before);
    CopiedByAnother before(file, c.before_type);
    ASSERT_TRUE(wait_until([&] { return paste(c.before_type) == c.before; }));
    const Screen before_popup = screen(appdata_.path() / "before.ppm");
    press_hotkey("wf-sway-target");
    if (std::string(c.mode) == "confirm") {
      // A surface above the windows, at its place at the top right, not a window of sway's tree.
      ASSERT_TRUE(wait_until(
          [&] {
            return changed_inside_and_outside(before_popup, screen(appdata_.path() / "now.ppm")).first > 20;
          },
          15s))
          << app.output();
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(changed_inside_and_outside(before_popup, screen(appdata_.path() / "popup.ppm")).second, 0);
      EXPECT_FALSE(has_window(kPopup));
      keys().send("enter");
    }
    EXPECT_TRUE(wait_until([&] { return target.text() == "Before. I receive the letter. After."; }, 10s))
        << target.text() << "\n"
        << app.output();
    EXPECT_TRUE(wait_until([&] { return paste(c.before_type) == c.before; })) << app.output();
    const std::string types = sh("wl-paste --list-types");
    EXPECT_NE(types.find(c.before_type), std::string::npos) << types;
    expect_no_toolkit_complaints(app);
  }
}

// The window the text came from closes while the popup is open and another opens with the same
// text selected: the paste goes nowhere, the user is told and the correction waits on the clipboard.
TEST_F(SwayEndToEnd, PasteIntoAnotherWindowThanTheOneOfTheTextIsRefused) {
  sign_in_beforehand();
  write_settings("confirm");
  App app(appdata_.path(), backend_);
  wait_started(app);
  auto first = std::make_unique<TextViewWindow>("wf-sway-first");
  ASSERT_TRUE(wait_until([] { return has_window("wf-sway-first"); }));
  first->set_text("I recieve teh letter.");
  first->select(0, 21);
  const Screen before = screen(appdata_.path() / "before.ppm");
  press_hotkey("wf-sway-first");
  ASSERT_TRUE(wait_popup(before)) << app.output();
  first.reset();
  TextViewWindow other("wf-sway-other");
  other.set_text("I recieve teh letter.");
  other.select(0, 21);
  ASSERT_TRUE(wait_until([] { return has_window("wf-sway-other") && !has_window("wf-sway-first"); }));
  keys().send("enter");
  EXPECT_TRUE(app.wait_output("The window with your text was closed, so nothing was pasted."))
      << app.output();
  EXPECT_TRUE(wait_until([] { return paste() == "I receive the letter."; })) << paste();
  EXPECT_EQ(other.text(), "I recieve teh letter.");
}

// `wrenfold --run correction` starts the correction in the running instance, as a desktop's own
// binding would; a second start says that one runs; with none running `--run` says so. The layer
// follows the session: DISPLAY set beside a Wayland session keeps the Wayland layer, and a
// session that calls itself X11 gets the X11 one (which needs an X server that is not there).
TEST_F(SwayEndToEnd, RunCommandSecondStartAndTheLayerOfTheSession) {
  sign_in_beforehand();
  write_settings("auto");
  const std::string program = env_or("WF_E2E_APP", "build/bin/wrenfold");
  {
    App app(appdata_.path(), backend_, "app", {"DISPLAY=:97"});
    wait_started(app);
    TextViewWindow target("wf-sway-run");
    ASSERT_TRUE(wait_until([] { return has_window("wf-sway-run"); }));
    target.set_text("I recieve teh letter.");
    target.select(0, 21);
    ASSERT_TRUE(focus("wf-sway-run"));
    int status = -1;
    sh(program + " --run correction 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(wait_until([&] { return target.text() == "I receive the letter."; }, 10s))
        << target.text() << "\n"
        << app.output();
    const std::string usage = sh(program + " --run everything 2>&1", &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(trim(usage), "Usage: wrenfold --run correction|voice");

    App second(appdata_.path(), backend_, "second");
    ASSERT_TRUE(wait_until([] { return has_window("Wrenfold"); }, 10s)) << second.output();
    ASSERT_TRUE(focus("Wrenfold"));
    keys().send("enter");
    auto second_status = second.wait_exit(5s);
    ASSERT_TRUE(second_status.has_value());
    EXPECT_EQ(*second_status, 0);
    EXPECT_EQ(trim(second.output()), "[Wrenfold] Already running \u2014 exiting.");
  }
  int status = -1;
  const std::string none = sh(program + " --run voice 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(trim(none), "Wrenfold is not running: start it first, then use \"wrenfold --run voice\".");

  App x11(appdata_.path(), backend_, "x11", {"XDG_SESSION_TYPE=x11", "-DISPLAY"});
  auto x11_status = x11.wait_exit(10s);
  ASSERT_TRUE(x11_status.has_value()) << x11.output();
  EXPECT_EQ(*x11_status, 1);
  EXPECT_NE(x11.output().find("Wrenfold cannot start on this desktop: "), std::string::npos) << x11.output();
  EXPECT_EQ(x11.output().find("on Wayland"), std::string::npos) << x11.output();
}

// The tray icon is a StatusNotifierItem wherever a host runs; without one the log says why there is
// no icon, and GTK's X11-only tray is never tried.
TEST_F(SwayEndToEnd, TrayOnAStatusNotifierHostAndWordsWithoutOne) {
  sign_in_beforehand();
  write_settings("auto");
  {
    App app(appdata_.path(), backend_);
    wait_started(app);
    EXPECT_TRUE(app.wait_output("[Wrenfold] No tray icon: this desktop runs no StatusNotifierItem host."))
        << app.output();
    expect_no_toolkit_complaints(app);
  }
  TestWatcher watcher;
  ASSERT_TRUE(watcher.owns_name()) << "another StatusNotifierWatcher runs on this bus";
  App app(appdata_.path(), backend_);
  wait_started(app);
  ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); }, 10s)) << app.output();
  const std::string item = watcher.items().front();
  watcher.about_to_show(item);
  int quit = 0;
  for (const auto& e : watcher.layout(item))
    if (e.label == "Quit") quit = e.id;
  ASSERT_NE(quit, 0);
  ASSERT_TRUE(watcher.click(item, quit));
  auto status = app.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(app.output().find("No tray icon"), std::string::npos) << app.output();
}

}  // namespace
