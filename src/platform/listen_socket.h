// SPDX-License-Identifier: GPL-3.0-or-later
// The options of a listening socket that a server on 127.0.0.1 sets before it binds.
#pragma once
#include <cstdint>

namespace wf::platform {

// A quick restart may bind the port again at once, but no second program may bind it beside this
// one: SO_REUSEADDR on POSIX (where it allows no sharing of a listening port), SO_EXCLUSIVEADDRUSE
// on Windows (where SO_REUSEADDR would let another socket take the port over).
void set_exclusive_listener(std::uintptr_t socket);

// A listening socket keeps up to `backlog` connections waiting to be accepted, so a burst of clients
// is not reset. POSIX takes a new backlog on a socket that already listens; Windows keeps the first.
void widen_backlog(std::uintptr_t socket, int backlog);

}  // namespace wf::platform
