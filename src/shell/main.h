// SPDX-License-Identifier: GPL-3.0-or-later
// The process entry and the start-up sequence: the single-instance lock, the log file of the
// packaged build, the settings, the keep-alive window and the GUI loop; then, on the start-up
// thread, the sign-in gate, the hotkeys, the tray icon and the update loop.
#pragma once
#include <functional>

namespace wf::shell {

// Runs the application and returns its exit status (0 in every ordinary ending: quit, a second
// instance; 1 when the data folder or the desktop cannot be used). The services that need no
// display (desktop, http) must be filled first; `start_desktop` fills the rest (toolkit, tray,
// clipboard, keyboard) once this process holds the single-instance lock and throws when the
// desktop cannot be reached.
int main(const std::function<void()>& start_desktop);

// The start-up sequence, run once on the start-up thread as the dispatcher's on_ready.
void _startup_sequence();

}  // namespace wf::shell
