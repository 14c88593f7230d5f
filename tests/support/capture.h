// SPDX-License-Identifier: GPL-3.0-or-later
// Captures what the process writes to standard output or standard error, for checking log lines
// that other threads write.
#pragma once
#include <chrono>
#include <string>

namespace wf::test {

class OutputCapture {
 public:
  enum class Stream { out, err };
  explicit OutputCapture(Stream stream = Stream::out);
  ~OutputCapture();  // restores the stream
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // What has arrived so far.
  std::string text() const;
  // Waits until the text holds `part`; true when it does.
  bool wait_for(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  int fd_;
  int saved_fd_;
  std::string path_;
};

}  // namespace wf::test
