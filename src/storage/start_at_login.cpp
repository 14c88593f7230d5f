// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/start_at_login.h"

#include <string>

#include "platform/services.h"
#include "support/log.h"

namespace wf::start_at_login {
namespace {

using State = platform::Autostart::State;

#if WRENFOLD_PACKAGED
constexpr bool kOnByDefault = true;
#else
constexpr bool kOnByDefault = false;
#endif

}  // namespace

bool available() {
  return platform::services().autostart != nullptr;
}

bool enabled() {
  auto autostart = platform::services().autostart;
  // State::unset reads as false here; only apply_default tells it apart from a plain off.
  return autostart && autostart->state() == State::on;
}

bool set(bool on) {
  auto autostart = platform::services().autostart;
  if (!autostart) return false;
  try {
    autostart->set(on);
    support::log::wrenfold(std::string("Start at login: ") + (on ? "ON" : "OFF"));
  } catch (const std::exception& e) {
    support::log::wrenfold(std::string("Could not change start at login: ") + e.what());
  }
  // Asks the system again instead of echoing `on`, so that after a caught failure the caller gets
  // the state still in force.
  return enabled();
}

void apply_default() {
  auto autostart = platform::services().autostart;
  // The build constant is tested first, so a development build returns without even querying the
  // state.
  if (!kOnByDefault || !autostart || autostart->state() != State::unset) return;
  set(true);
}

}  // namespace wf::start_at_login
