// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only file mappings on POSIX systems (mmap).
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace wf::platform {
namespace {

// Maps a whole regular file read-only for the object's lifetime: the constructor opens, checks and
// maps it or throws FileError, and the destructor unmaps it.
std::string describe(int err, const std::filesystem::path& path) {
  return std::error_code(err, std::generic_category()).message() + ": '" + path.string() + "'";
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path, Access access) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so the type check below can
  // reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw FileError(describe(errno, path));
  struct stat st {};
  // Failures are kept here and thrown after the close, since a throwing constructor runs no
  // destructor.
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  // An empty file is no error but gets no mapping, because mmap rejects a length of 0.
  if (err == 0 && st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      err = errno;
    } else {
      // Lookups touch a page here and there: without read-ahead, only those pages come in.
      if (access == Access::random) ::madvise(p, static_cast<std::size_t>(st.st_size), MADV_RANDOM);
      data_ = static_cast<const char*>(p);
      size_ = static_cast<std::size_t>(st.st_size);
    }
  }
  ::close(fd);  // the mapping stays
  if (err == EINVAL && !S_ISREG(st.st_mode)) throw FileError("not a regular file: '" + path.string() + "'");
  if (err != 0) throw FileError(describe(err, path));
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace wf::platform
