// SPDX-License-Identifier: GPL-3.0-or-later
// The system tray on Linux: a StatusNotifierItem over D-Bus where a StatusNotifierWatcher runs on the
// session bus, else an XEmbed tray icon (GtkStatusIcon), with a menu built anew each time it opens;
// notifications through libnotify, and images through gdk-pixbuf and cairo.
//
// Threads: the icon lives on the GTK thread; its menu actions run one at a time on a thread of the
// icon's own, never on the GTK thread. Labels, visibility and check states are asked for on the GTK
// thread while the menu is built, so those rules must be quick (a small file read at most).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace wf::platform::linux_os {

class GtkTray : public Tray {
 public:
  // Initialises libnotify under the application's name; call on the main thread.
  explicit GtkTray(const std::string& app_name = "Wrenfold");
  std::shared_ptr<TrayIcon> create_icon(const std::string& name, const Image& image, const std::string& title,
                                        std::vector<MenuItem> menu) override;
  Image load_image(const std::filesystem::path& path) override;
  Image placeholder_icon() override;
};

struct IconGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class GtkTrayIcon : public TrayIcon, public std::enable_shared_from_this<GtkTrayIcon> {
 public:
  GtkTrayIcon(std::string name, Image image, std::string title, std::vector<MenuItem> menu);
  ~GtkTrayIcon() override;

  void run_detached() override;
  void stop() override;
  // Shows a notification; a failure (no notification service) is ignored.
  void notify(const std::string& message, const std::string& title) override;
  void set_listening(bool listening) override;
  void show_heard() override;

  // Whether the icon went to a StatusNotifier host, and the bus name it is registered under there.
  bool uses_status_notifier();
  std::string status_notifier_name();
  // Whether an XEmbed tray host has embedded the icon, and where it is on the screen.
  bool is_embedded();
  std::optional<IconGeometry> geometry();
  // The labels the menu showed the last time it opened, top to bottom ("-" for a separator).
  std::vector<std::string> last_menu_labels();
  // The labels of the check and radio items that showed as checked then.
  std::vector<std::string> last_menu_checked();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wf::platform::linux_os
