// SPDX-License-Identifier: GPL-3.0-or-later
// Start at login, the switch of the settings window: what it shows, what a click does, and the
// default. A development build starts with the switch off and writes nothing until the user turns it
// on; the packaged build turns it on at its first start when nobody has chosen yet (an installer's
// choice, on or off, is kept). The operating system's side is platform::Autostart.
#pragma once

namespace wf::start_at_login {

// Whether this platform offers start at login (the services hold an Autostart).
bool available();
// Whether the system starts Wrenfold at login now.
bool enabled();
// Turns it on or off and returns what is in force afterwards; logs the change or the failure.
bool set(bool on);
// Applied once at start: see above.
void apply_default();

}  // namespace wf::start_at_login
