// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/update_loop.h"

#include <mutex>

#include "account/update_checker.h"
#include "platform/services.h"
#include "support/log.h"

namespace wf::update_loop {
namespace {

std::mutex g_mutex;
UpdateState g_state;

}  // namespace

UpdateState _update_state() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

void _set_update_state(UpdateState state) {
  std::lock_guard lock(g_mutex);
  g_state = std::move(state);
}

void _check_for_updates_loop(std::shared_ptr<platform::TrayIcon> icon) {
  bool already_notified = false;
  for (;;) {
    const auto result = update_checker::check_for_update();
    if (result.available) {
      _set_update_state(UpdateState{true, result.url, result.version});
      if (!already_notified) {
        already_notified = true;
        support::log::wrenfold("Update available: v" + result.version);
        if (icon) {
          try {
            icon->notify(
                "Wrenfold v" + result.version + " is available \u2014 click the tray icon to download.",
                "Update available");
          } catch (...) {
            // A notification that cannot be shown is dropped; the tray menu still offers the update.
          }
        }
      }
    }
    platform::services().clock->sleep(UPDATE_CHECK_INTERVAL_SECONDS);
  }
}

}  // namespace wf::update_loop
