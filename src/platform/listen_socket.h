// The options of a listening socket that a server on 127.0.0.1 sets before it binds.
#pragma once
#include <cstdint>

namespace wf::platform {

// A quick restart may bind the port again at once, but no second program may bind it beside this
// one: SO_REUSEADDR on POSIX (where it allows no sharing of a listening port), SO_EXCLUSIVEADDRUSE
// on Windows (where SO_REUSEADDR would let another socket take the port over).
void set_exclusive_listener(std::uintptr_t socket);

}  // namespace wf::platform
