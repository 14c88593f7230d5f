// The single-instance lock: a listening socket on a loopback port, held until the process ends.
#pragma once
#include <cstdint>

namespace wf::platform {

// Listens on 127.0.0.1:port (IPv4, backlog 1, no address reuse) for the rest of the process's life.
// False when the port cannot be had.
bool hold_loopback_port(std::uint16_t port);

}  // namespace wf::platform
