// SPDX-License-Identifier: GPL-3.0-or-later
// RawConnection on POSIX sockets.
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wf::test {

// Opens a blocking loopback connection, sends bytes exactly as given and collects the reply as
// plain text. A failed connect does not throw: it shows as send returning false.
RawConnection::RawConnection(int port, int patience_seconds) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = static_cast<int>(socket_);
  connected_ = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  timeval tv{patience_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

bool RawConnection::send(const std::string& data) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would kill the process.
  return connected_ && ::send(static_cast<int>(socket_), data.data(), data.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(data.size());
}

std::string RawConnection::answer() {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket_), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A closing brace after the headers ends the read early, so a kept-alive connection does not
    // cost the whole time-out.
    if (out.find("\r\n\r\n") != std::string::npos && out.find('}') != std::string::npos) break;
  }
  return out;
}

}  // namespace wf::test
