// The process entry and the start-up sequence: the single-instance lock, the log file of the
// packaged build, the settings, the keep-alive window and the GUI loop; then, on the start-up
// thread, the sign-in gate, the hotkeys, the tray icon and the update loop.
#pragma once

namespace wf::shell {

// Runs the application and returns its exit status (0 in every ordinary ending: quit, a second
// instance). The platform services must be filled first.
int main();

// The start-up sequence, run once on the start-up thread as the dispatcher's on_ready.
void _startup_sequence();

}  // namespace wf::shell
