// SPDX-License-Identifier: GPL-3.0-or-later
// Threads the system starts: detached, and an error that leaves one is reported, never fatal.
#pragma once
#include <functional>

namespace wf::support::threads {

// Starts a detached thread that runs body; an error that leaves body is reported, then `after`
// runs (whether body ended normally or not).
void start_detached(std::function<void()> body, std::function<void()> after = nullptr);

}  // namespace wf::support::threads
