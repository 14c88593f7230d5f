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
    press_hotkey("wf-sway-target");
    if (std::string(c.mode) == "confirm") {
      ASSERT_TRUE(wait_until([] { return has_window(kPopup); }, 15s)) << app.output();
      std::this_thread::sleep_for(500ms);
      keys().send("enter");
      ASSERT_TRUE(wait_until([] { return !has_window(kPopup); })) << app.output();
    }
    EXPECT_TRUE(wait_until([&] { return target.text() == "Before. I receive the letter. After."; }, 10s))
        << target.text() << "\n"
        << app.output();
    EXPECT_TRUE(wait_until([&] { return paste(c.before_type) == c.before; })) << app.output();
    const std::string types = sh("wl-paste --list-types");
    EXPECT_NE(types.find(c.before_type), std::string::npos) << types;
  }
}

}  // namespace
