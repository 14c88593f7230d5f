// SPDX-License-Identifier: GPL-3.0-or-later
// RawConnection on Winsock.
#include "support/raw_connection.h"

#include <winsock2.h>

namespace wf::test {
namespace {

SOCKET as_socket(std::intptr_t s) {
  return static_cast<SOCKET>(s);
}

}  // namespace

// A refused connection does not throw: it leaves connected_ false, and send then returns false
// without touching the socket.
RawConnection::RawConnection(int port, int patience_seconds) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  socket_ = static_cast<std::intptr_t>(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Winsock takes this timeout as a DWORD of milliseconds, not as a timeval: 2 seconds become
  // 2000.
  const DWORD timeout_ms = static_cast<DWORD>(patience_seconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
}

RawConnection::~RawConnection() {
  if (socket_ != -1) ::closesocket(as_socket(socket_));
}

bool RawConnection::send(const std::string& data) {
  return connected_ && ::send(as_socket(socket_), data.data(), static_cast<int>(data.size()), 0) ==
                           static_cast<int>(data.size());
}

// Reads until the peer closes, recv fails or times out, or the text so far holds both a blank line
// and a closing brace. A JSON reply thus ends the wait even on a connection that stays open. What
// has arrived is returned, possibly nothing.
std::string RawConnection::answer() {
  std::string out;
  char buf[4096];
  for (;;) {
    const int n = ::recv(as_socket(socket_), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find("\r\n\r\n") != std::string::npos && out.find('}') != std::string::npos) break;
  }
  return out;
}

}  // namespace wf::test
