// SPDX-License-Identifier: GPL-3.0-or-later
// Ending the process at once: output flushed, no static destructors, no waiting for threads.
#pragma once
#include <functional>

namespace wf::process_exit {

// Flushes standard output and standard error and ends the process with the status, without
// running static destructors under the threads that are still alive.
[[noreturn]] void end_process(int status);

// Runs `action` at the start of every end_process, before the exit (or the test hook). One action;
// a later call replaces it. The action must not throw and should be bounded in time.
void set_before_exit(std::function<void()> action);

// For tests: end_process calls the hook instead (which must not return; throwing is the usual
// way). An empty hook restores the real exit.
void set_end_process_hook(std::function<void(int status)> hook);

}  // namespace wf::process_exit
