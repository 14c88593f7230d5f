// SPDX-License-Identifier: GPL-3.0-or-later
// Hotkeys through the desktop portal's global shortcuts (org.freedesktop.portal.GlobalShortcuts):
// Wrenfold's commands are bound in one session, each offered with its combination as the preferred
// trigger; the desktop (or the user, in its dialog or shortcut settings) decides the keys, and each
// press arrives as an Activated signal. A command the desktop assigned no keys to is still bound:
// it starts working once the user gives it keys, and until then Wrenfold says so.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/wayland/parts.h"
#include "platform/linux/wayland/portal_bus.h"

namespace wf::platform::linux_os::wayland {

// A combination of the hotkey notation as a trigger of the shortcuts notation the portal takes:
// "ctrl+alt+d" -> "CTRL+ALT+d", "shift+windows+f5" -> "SHIFT+LOGO+F5". Throws KeyboardError for a
// combination the notation does not read.
std::string portal_trigger(const std::string& combination);

// Whether the portal offers global shortcuts.
bool global_shortcuts_offered(PortalBus& bus);

class PortalHotkeys : public HotkeySource {
 public:
  // `tell` gets a notice in words for the user when the desktop assigned no keys to a command (on
  // any thread); `bound` is how long the desktop may take, its dialog included.
  PortalHotkeys(std::shared_ptr<PortalBus> bus, std::function<void(const std::string& notice)> tell,
                std::chrono::milliseconds bound = std::chrono::minutes(3));
  ~PortalHotkeys() override;
  PortalHotkeys(const PortalHotkeys&) = delete;
  PortalHotkeys& operator=(const PortalHotkeys&) = delete;

  // Binds the command's shortcut (again, in a new session, with every other bound command) with the
  // combination as its preferred trigger; `press` runs on a thread of its own at each activation.
  // Throws KeyboardError, in words for the user, when the desktop refuses or fails.
  void bind(const std::string& command, const std::string& combination, std::function<void()> press) override;
  // Takes the command's shortcut away; nothing when it is not bound.
  void unbind(const std::string& command) override;

  // The keys the desktop reports for each bound command, in its words; "" for none assigned.
  std::map<std::string, std::string> assigned() const;

  struct State;

 private:
  void rebind();
  std::shared_ptr<PortalBus> bus_;
  std::function<void(const std::string&)> tell_;
  std::chrono::milliseconds bound_;
  std::shared_ptr<State> state_;
  std::unique_ptr<PortalBus::Subscription> activated_, changed_;
};

}  // namespace wf::platform::linux_os::wayland
