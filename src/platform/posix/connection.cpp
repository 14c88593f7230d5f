// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace wf::platform {
namespace {

// True also when poll reports an error or hang-up that was not asked for, so the receive or send
// that follows is what tells the caller. A timeout and a failed poll both give false; a negative
// wait has no time limit.
bool wait_for(std::uintptr_t socket, short events, std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(socket), events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Any family but IPv4 and IPv6 leaves the ip empty and the port 0. Ports arrive in network byte
// order: the bytes 0x1F 0x90 become 8080.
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

}  // namespace

bool wait_readable(std::uintptr_t socket, std::chrono::milliseconds wait) {
  return wait_for(socket, POLLIN, wait);
}

bool wait_writable(std::uintptr_t socket, std::chrono::milliseconds wait) {
  return wait_for(socket, POLLOUT, wait);
}

// Zero means the peer has finished sending (or size was 0); -1 leaves the reason in errno.
std::int64_t receive_some(std::uintptr_t socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::int64_t send_some(std::uintptr_t socket, const char* data, std::size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a closed peer raises SIGPIPE, which by default ends the
    // process. The count may be below size, leaving the rest to the caller.
    const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void set_no_delay(std::uintptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void peer_address(std::uintptr_t socket, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // Family 0 matches neither branch of address_of, so a failed lookup yields an empty ip and port
  // 0.
  if (::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&a), &len) != 0) a.ss_family = 0;
  address_of(a, ip, port);
}

void local_address(std::uintptr_t socket, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&a), &len) != 0) a.ss_family = 0;
  address_of(a, ip, port);
}

// Closes one direction only: the peer reads end of stream, while receive_some can still collect
// its remaining data.
void stop_sending(std::uintptr_t socket) {
  ::shutdown(static_cast<int>(socket), SHUT_WR);
}

// The descriptor number may be reused after this, so the caller must drop it.
void close_connection(std::uintptr_t socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

}  // namespace wf::platform
