// SPDX-License-Identifier: GPL-3.0-or-later
// Running work on the GTK thread (the thread that runs the default GLib main context) from any
// thread, and waiting for it.
#pragma once
#include <chrono>
#include <functional>

namespace wf::platform::linux_os {

// True on the thread that owns the default main context now.
bool on_gtk_thread();

// Runs fn on the GTK thread and returns when it has run; at once when called there, or when no
// thread runs the main loop (then the calling thread takes the context for the call). An exception
// from fn reaches the caller.
void run_on_gtk_thread(const std::function<void()>& fn);

// Queues fn for the GTK thread and returns at once (always through the loop, even when no one runs
// it yet). An error that leaves fn is logged.
void post_to_gtk_thread(std::function<void()> fn);

// The same after a delay; gives the GLib source id (for g_source_remove).
unsigned post_to_gtk_thread_after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace wf::platform::linux_os
