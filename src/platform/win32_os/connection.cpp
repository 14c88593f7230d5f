// SPDX-License-Identifier: GPL-3.0-or-later
// The primitives of one accepted TCP connection on Winsock.
#include <winsock2.h>
// after winsock2.h
#include <ws2tcpip.h>

#include "platform/connection.h"

namespace wf::platform {
namespace {

// False covers both a time-out (0) and a failed poll (negative). True can also mean an error or
// hang-up rather than data, since WSAPoll reports those unasked; the next recv or send then tells
// which. A negative wait blocks without limit.
bool wait_for(std::uintptr_t socket, SHORT events, std::chrono::milliseconds wait) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), events, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(wait.count())) > 0;
}

// Any family other than IPv4 or IPv6 leaves an empty ip and port 0, which is how the two callers
// below report failure. Ports arrive in network byte order, hence ntohs.
void address_of(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  ip.clear();
  port = 0;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) ip = text;
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(v6.sin6_port);
  }
}

// Winsock takes lengths as int, so a larger size_t is cut to 1 GiB: a 3 GiB buffer is offered as
// 0x40000000 bytes, and the caller must loop for the rest.
int chunk(std::size_t size) {
  return size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
}

}  // namespace

bool wait_readable(std::uintptr_t socket, std::chrono::milliseconds wait) {
  return wait_for(socket, POLLRDNORM, wait);
}

bool wait_writable(std::uintptr_t socket, std::chrono::milliseconds wait) {
  return wait_for(socket, POLLWRNORM, wait);
}

// 0 means the peer has finished sending (or size was 0), and -1 an error. A positive count may be
// less than size.
std::int64_t receive_some(std::uintptr_t socket, char* buffer, std::size_t size) {
  const int n = ::recv(static_cast<SOCKET>(socket), buffer, chunk(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::int64_t send_some(std::uintptr_t socket, const char* data, std::size_t size) {
  const int n = ::send(static_cast<SOCKET>(socket), data, chunk(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void set_no_delay(std::uintptr_t socket) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

void peer_address(std::uintptr_t socket, std::string& ip, int& port) {
  sockaddr_storage a{};
  int len = sizeof a;
  // Family 0 makes address_of give the empty result instead of reading an address that was never
  // filled in.
  if (::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&a), &len) != 0) a.ss_family = 0;
  address_of(a, ip, port);
}

void local_address(std::uintptr_t socket, std::string& ip, int& port) {
  sockaddr_storage a{};
  int len = sizeof a;
  if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&a), &len) != 0) a.ss_family = 0;
  address_of(a, ip, port);
}

// Closes only the sending half: the peer sees the end of the stream after the queued data, while
// receiving still works.
void stop_sending(std::uintptr_t socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_SEND);
}

// The socket number is invalid afterwards, and Windows may give it to a new socket, so it must not
// be used again.
void close_connection(std::uintptr_t socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace wf::platform
