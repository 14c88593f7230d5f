// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for programs that drive a headless sway session (scripts/lib/waysession.sh) as a user
// would: sway's windows and focus through swaymsg, the screen through grim, keys from a virtual
// keyboard of the program's own, and the clipboard through wl-clipboard. Header-only; the sway
// suite and the sway paste benchmark include it.
#pragma once
#include <signal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/wayland/virtual_keyboard.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform_desktop/x_session.h"

namespace wf::test::sway {

using wf::test::desktop::sh;
using wf::test::desktop::wait_until;
namespace wl = wf::platform::linux_os::wayland;

inline const std::string kPopup = "Wrenfold \u2014 Correction";

inline nlohmann::json sway_tree() {
  return nlohmann::json::parse(sh("swaymsg -r -t get_tree"));
}

// The titles of sway's windows, and the focused one's ("" when none).
struct Windows {
  std::vector<std::string> titles;
  std::string focused;
};

inline Windows windows() {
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

inline bool has_window(const std::string& title) {
  auto t = windows().titles;
  return std::find(t.begin(), t.end(), title) != t.end();
}

// Asks sway to focus the window with this title and waits until it has; with `window`, also until
// the window has taken the keyboard (GTK has the compositor's word, so the next keys go there).
inline bool focus(const std::string& title, wf::test::desktop::TextViewWindow* window = nullptr) {
  return wait_until([&] {
    if (windows().focused == title) return !window || window->has_focus();
    sh("swaymsg '[title=\"^" + title + "$\"] focus' >/dev/null 2>&1");
    return false;
  });
}

// The screen as grim reads it (wlr-screencopy), one 0xRRGGBB value per pixel.
struct ScreenShot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels.at(static_cast<std::size_t>(y) * width + x); }
};

inline ScreenShot screen(const std::filesystem::path& file) {
  sh("grim -t ppm '" + file.string() + "' 2>/dev/null");
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int max = 0;
  ScreenShot s;
  in >> magic >> s.width >> s.height >> max;
  in.get();
  std::vector<unsigned char> rgb(static_cast<std::size_t>(s.width) * s.height * 3);
  in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  if (magic != "P6" || !in) return {};
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    s.pixels.push_back(std::uint32_t(rgb[i]) << 16 | std::uint32_t(rgb[i + 1]) << 8 | rgb[i + 2]);
  return s;
}

// The screen once it has stopped changing (two shots alike): a window sway has just mapped is still
// being laid out and drawn at its final size for a moment.
inline ScreenShot settled_screen(const std::filesystem::path& file) {
  ScreenShot last = screen(file);
  wait_until([&] {
    ScreenShot now = screen(file);
    const bool same = now.pixels == last.pixels;
    last = std::move(now);
    return same;
  });
  return last;
}

// The popup's place on the 1280x800 output: 460x280, 24 px from the top and the right edge.
constexpr int kPopupLeft = 1280 - 24 - 460, kPopupTop = 24, kPopupRight = 1280 - 24, kPopupBottom = 24 + 280;

// How many of a grid of points inside the popup's place differ from the screen before it, and how
// many just outside it differ from the target window's empty background (which turns a shade
// darker when the window loses the keyboard).
inline std::pair<int, int> changed_inside_and_outside(const ScreenShot& before, const ScreenShot& now) {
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
inline wl::VirtualKeyboard& keys() {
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

inline std::string paste(const std::string& type = "") {
  return sh("wl-paste --no-newline" + (type.empty() ? "" : " --type '" + type + "'") + " 2>/dev/null");
}

}  // namespace wf::test::sway
