// SPDX-License-Identifier: GPL-3.0-or-later
// The part of OutputCapture that every platform shares: reading what has arrived.
#include <cstdio>
#include <thread>

#include "support/capture.h"
#include "support/temp_dir.h"

namespace wf::test {

std::string OutputCapture::text() const {
  std::fflush(fd_ == 1 ? stdout : stderr);  // descriptor 1 is standard output everywhere
  return read_file(path_);
}

bool OutputCapture::wait_for(const std::string& part, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (text().find(part) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace wf::test
