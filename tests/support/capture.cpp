// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

namespace wf::test {

// Points one standard descriptor at a temporary file for the life of the object and keeps a
// duplicate of the old one to put back. The stream is flushed before each switch, so that buffered
// text goes where it was meant to go.
OutputCapture::OutputCapture(Stream stream) : fd_(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wrenfold-capture-XXXXXX").string();
  int file = ::mkstemp(tmpl.data());
  if (file < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  std::fflush(stream == Stream::out ? stdout : stderr);
  saved_fd_ = ::dup(fd_);
  ::dup2(file, fd_);
  ::close(file);
}

OutputCapture::~OutputCapture() {
  std::fflush(fd_ == STDOUT_FILENO ? stdout : stderr);
  ::dup2(saved_fd_, fd_);
  ::close(saved_fd_);
  // The error code overload keeps the destructor from throwing.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace wf::test
