// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP server of the local backend: cpp-httplib's server reading each connection through a
// stream of its own that holds every request to limits the library does not keep by itself: the
// size, the number of lines and the arrival time of the request head (431 and 408), the size of a
// body however it is sent (413, chunked bodies too, as they arrive), how many requests a kept-alive
// connection serves; and Nagle's algorithm off, so that answers on a kept-alive connection do not
// wait for the client's delayed acknowledgement.
#pragma once
#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace wf::local_backend {

struct ConnectionLimits {
  std::size_t max_head_bytes = 16 * 1024;  // the request line and the headers
  std::size_t max_header_lines = 64;
  std::chrono::milliseconds head_time{5000};    // for the whole head, from its first byte
  std::chrono::milliseconds read_wait{5000};    // for each read
  std::chrono::milliseconds write_wait{60000};  // for each write
  std::chrono::milliseconds keep_alive{5000};   // for the next request on a kept-alive connection
  std::size_t max_requests = 100;               // on one connection
  std::size_t max_body = 4 * 1024 * 1024;       // the body, after any chunked framing
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits) : limits_(limits) {}

  // After a bind: room for this many connections waiting to be accepted (the library asks for 5).
  void widen_backlog(int backlog);

  // From a handler, on its worker: the connection closes after this answer (for an answer given
  // without reading the body).
  static void close_after_answer();
  // The status this connection was answered with by the limits, or 0; for the request log.
  static int refused_status();

 private:
  bool process_and_close_socket(socket_t sock) override;
  ConnectionLimits limits_;
};

}  // namespace wf::local_backend
