// SPDX-License-Identifier: GPL-3.0-or-later
// The system tray icon: an image, a title, a menu with computed labels, and notifications.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wf::platform {

// An RGBA image, 8 bits a channel, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TrayIcon;

struct MenuItem {
  bool separator = false;
  std::function<std::string()> label;                                // asked each time the menu is shown
  std::function<void(TrayIcon& icon, const MenuItem& item)> action;  // runs on the tray's own thread
  bool is_default = false;                                           // run on double-click of the icon
  std::function<bool()> visible;                                     // empty: always visible
  bool enabled = true;
  std::function<bool()> checked;  // empty: not a check item
  bool radio = false;

  static MenuItem make_separator() {
    MenuItem m;
    m.separator = true;
    return m;
  }
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows the icon and returns at once; the menu actions then run one at a time on a thread of the
  // icon's own. A choice made while an action runs is dropped (the menu shows its items disabled
  // meanwhile).
  virtual void run_detached() = 0;
  // Removes the icon from the tray.
  virtual void stop() = 0;
  // A notification balloon; callable from any thread. May throw.
  virtual void notify(const std::string& message, const std::string& title) = 0;
  // Shows the listening state of the image (listening_image) while the microphone records, and the
  // icon's own image again afterwards. Callable from any thread; icons without it ignore it.
  virtual void set_listening(bool listening) { (void)listening; }
  // Shows for a moment (heard_image) that a hotkey press was heard though it put nothing on screen
  // (nothing selected, nothing to change, still busy), then the image the icon had. Callable from
  // any thread; icons without it ignore it.
  virtual void show_heard() {}
};

// The icon's image in its listening state: the image, dimmed a little, with a red recording dot in
// its lower right quarter, so that it reads as "recording" at 16 to 24 pixels.
Image listening_image(const Image& image);
// The icon's image as a moment's sign that a press was heard: a green disc with a white check mark
// in its lower right quarter.
Image heard_image(const Image& image);
// How long that sign shows.
inline constexpr int HEARD_MILLISECONDS = 1200;

class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::shared_ptr<TrayIcon> create_icon(const std::string& name, const Image& image,
                                                const std::string& title, std::vector<MenuItem> menu) = 0;
  // Opens an icon or image file. Throws ImageError with the reason.
  virtual Image load_image(const std::filesystem::path& path) = 0;
  // Draws the placeholder icon: 64x64 white, a #5B8CFF disc inscribed in (8,8)-(56,56), a white "W"
  // with the default font, its top left corner at (22,22).
  virtual Image placeholder_icon() = 0;
};

}  // namespace wf::platform
