// SPDX-License-Identifier: GPL-3.0-or-later
// OutputCapture on Windows: the stream's descriptor is pointed at a temporary file opened with
// sharing, so the test can read what has arrived while the capture runs.
#include "support/capture.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

namespace wf::test {

// Sends everything written to stdout or stderr into a temporary file while the object lives. The
// constructor saves the original descriptor and puts the file in its place, text and wait_for read
// the file back by path, and the destructor restores the descriptor before deleting the file.
OutputCapture::OutputCapture(Stream stream) : fd_(stream == Stream::out ? 1 : 2) {
  static int counter = 0;
  path_ = (std::filesystem::temp_directory_path() /
           ("wrenfold-capture-" + std::to_string(_getpid()) + "-" + std::to_string(counter++) + ".txt"))
              .string();
  int file = -1;
  if (_sopen_s(&file, path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _SH_DENYNO,
               _S_IREAD | _S_IWRITE) != 0)
    throw std::runtime_error("cannot create " + path_);
  // Text buffered earlier still goes to the original target.
  std::fflush(stream == Stream::out ? stdout : stderr);
  saved_fd_ = _dup(fd_);
  _dup2(file, fd_);
  // fd_ now refers to the file as well, so this extra descriptor can go.
  _close(file);
}

OutputCapture::~OutputCapture() {
  std::fflush(fd_ == 1 ? stdout : stderr);
  _dup2(saved_fd_, fd_);
  _close(saved_fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace wf::test
