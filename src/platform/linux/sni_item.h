// SPDX-License-Identifier: GPL-3.0-or-later
// The tray icon as a StatusNotifierItem on the session D-Bus, for desktops whose tray shows those
// icons rather than XEmbed ones (KDE Plasma, GNOME with the AppIndicator extension, waybar, ...).
// The menu is exported over com.canonical.dbusmenu: its labels, visibility and check states are
// computed afresh whenever the host asks for the layout or says the menu is about to open, and
// Activate (a click on the icon) runs the default item.
//
// GTK thread only: the item is created, used and destroyed there, and its D-Bus calls are served
// from the default main context.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace wf::platform::linux_os {

class StatusNotifierItem {
 public:
  struct Hooks {
    std::function<void(std::size_t index)> run_item;                  // a chosen item, by menu index
    std::function<void(std::vector<std::string> labels)> menu_built;  // visible labels, "-" a separator
    std::function<void(int x, int y)> context_menu;  // ContextMenu: the host wants the program's menu there
    std::function<void()> refused;  // the item cannot be shown this way: no bus, or the watcher refused it
  };

  // Whether a StatusNotifierWatcher owns its name on the session bus now; false without a bus.
  static bool watcher_present();

  // Takes a bus name of its own, exports the item and its menu and registers with the watcher, and
  // again whenever a watcher appears later (a panel that restarts). `menu` must outlive the item.
  StatusNotifierItem(std::string id, std::string title, const Image& image, const std::vector<MenuItem>& menu,
                     Hooks hooks);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // The bus name under which the item is registered.
  const std::string& bus_name() const;
  // Shows another image (the listening or heard state) and tells the host; null: the icon's own.
  void set_image(const Image* image);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wf::platform::linux_os
