// SPDX-License-Identifier: GPL-3.0-or-later
// A raw TCP connection to a server on 127.0.0.1, for requests no well-behaved client sends.
#pragma once
#include <cstdint>
#include <string>

namespace wf::test {

class RawConnection {
 public:
  // Connects at once; reads give up after `patience_seconds` without a byte (three unless told: well
  // below the server's read time-out).
  explicit RawConnection(int port, int patience_seconds = 3);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when not connected or not everything was sent.
  bool send(const std::string& data);
  // What the server answers, up to its first blank line and the body after it (read until it closes
  // or its patience passes without a byte).
  std::string answer();

 private:
  std::intptr_t socket_ = -1;
  bool connected_ = false;
};

}  // namespace wf::test
