// SPDX-License-Identifier: GPL-3.0-or-later
// Starting Wrenfold when the user logs in, through the operating system's own mechanism for the
// current user: an XDG autostart entry on Linux, a value under the user's Run key on Windows
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Run). The settings window's switch and the
// installer's option both read and write that one place, so they always agree.
//
// On Windows "on" is the Run value "Wrenfold" holding the quoted path of the running executable;
// an installer whose option was left unchecked, and the switch turned off, must leave a record that
// reads as off (for example a value under HKCU\Software\Wrenfold) so that the packaged build's
// first-start default does not turn it on again.
//
// An implementation only executes these primitives; what the switch shows and when the default is
// applied is decided in storage/start_at_login.h. All calls may come from any thread.
#pragma once
#include <stdexcept>

namespace wf::platform {

class AutostartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Autostart {
 public:
  enum class State {
    unset,  // nobody (neither the installer nor the user) has chosen yet
    on,     // the system starts Wrenfold at login
    off,    // a choice not to start it is recorded
  };
  virtual ~Autostart() = default;
  // Where things stand now, read afresh on every call. Never throws: what cannot be read is unset.
  virtual State state() = 0;
  // Records the choice for the current user, pointing the entry at the running executable when on.
  // Throws AutostartError with the reason when it cannot be recorded.
  virtual void set(bool on) = 0;
};

}  // namespace wf::platform
