// SPDX-License-Identifier: GPL-3.0-or-later
// The primitives of one accepted TCP connection, for a server that reads and writes it itself:
// waiting for it to be readable or writable, a single receive or send, Nagle's algorithm off, the
// addresses of its two ends, and its end.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wf::platform {

// True when the connection has data (or its end) to read within `wait`; false on time-out or error.
bool wait_readable(std::uintptr_t socket, std::chrono::milliseconds wait);
// True when the connection takes data within `wait`.
bool wait_writable(std::uintptr_t socket, std::chrono::milliseconds wait);
// One receive: the bytes read, 0 at the peer's end, -1 on an error.
std::int64_t receive_some(std::uintptr_t socket, char* buffer, std::size_t size);
// One send (never raising SIGPIPE): the bytes taken, -1 on an error.
std::int64_t send_some(std::uintptr_t socket, const char* data, std::size_t size);
// Small answers go out at once instead of waiting for the peer's acknowledgement.
void set_no_delay(std::uintptr_t socket);
// The numeric address and port of the peer, or of this end; empty and 0 when unknown.
void peer_address(std::uintptr_t socket, std::string& ip, int& port);
void local_address(std::uintptr_t socket, std::string& ip, int& port);
// Sends the end of the stream; reading goes on.
void stop_sending(std::uintptr_t socket);
// Shuts both directions down and closes the socket.
void close_connection(std::uintptr_t socket);

}  // namespace wf::platform
