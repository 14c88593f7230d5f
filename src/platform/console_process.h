// SPDX-License-Identifier: GPL-3.0-or-later
// What a console program needs of its own process: its arguments as UTF-8 whatever the system's
// code page, and a call when the user or the system asks it to stop.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace wf::platform {

// The program's arguments after its name, in UTF-8 (on Windows read anew from the wide command
// line, so that a folder such as "Zoë" survives; `argv` as it is elsewhere).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Calls `stop` once, from a thread of its own, when the process is asked to stop: SIGINT or SIGTERM
// on POSIX; Ctrl+C, Ctrl+Break, closing the console, logging off or shutting down on Windows.
// `stop` is expected to end the process. Call it once, before starting other threads.
void on_stop_request(std::function<void()> stop);

}  // namespace wf::platform
