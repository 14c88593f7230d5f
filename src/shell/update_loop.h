// SPDX-License-Identifier: GPL-3.0-or-later
// The update loop: checks for a newer release at start and then every six hours, keeps the latest
// find for the tray menu, and announces the first find of the run with a tray notification.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "platform/tray.h"

namespace wf::update_loop {

inline constexpr double UPDATE_CHECK_INTERVAL_SECONDS = 21600;

struct UpdateState {
  bool available = false;
  std::optional<std::string> url;
  std::optional<std::string> version;
};

// The latest find, read as one unit (never `available` without its url and version).
UpdateState _update_state();
// Replaces the state as one unit.
void _set_update_state(UpdateState state);

// Never returns on its own: check, then platform::services().clock->sleep(21600), for ever. Only
// the icon's notify is used; a failed notification is dropped. An exception thrown by the clock's
// sleep leaves the loop (tests end it that way).
[[noreturn]] void _check_for_updates_loop(std::shared_ptr<platform::TrayIcon> icon);

}  // namespace wf::update_loop
