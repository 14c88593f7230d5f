// SPDX-License-Identifier: GPL-3.0-or-later
// unused_loopback_port on Winsock.
#include "support/ports.h"

#include <winsock2.h>

#include <stdexcept>

namespace wf::test {

// Binding to port 0 lets the system pick a free port, and getsockname reads the number back. The
// socket is closed before returning, so nothing holds the port for the caller, who should bind it
// soon.
std::uint16_t unused_loopback_port() {
  // The static makes Winsock start once, on the first call.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) throw std::runtime_error("no socket for a loopback port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    throw std::runtime_error("no free loopback port");
  }
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

}  // namespace wf::test
