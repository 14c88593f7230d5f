// SPDX-License-Identifier: GPL-3.0-or-later
// Stack traces recorded where an exception was thrown, so that a report made after unwinding still
// shows where the error came from. Where the platform cannot record them, there are none.
#pragma once
#include <string>

namespace wf::platform {

// The trace recorded at the throw of this exception object ("Stack trace at the throw ..." and one
// line per frame), or empty when there is none.
std::string throw_trace(const void* exception_object);

}  // namespace wf::platform
