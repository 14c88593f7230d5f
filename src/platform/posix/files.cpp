// SPDX-License-Identifier: GPL-3.0-or-later
// The data files on POSIX systems.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

namespace fs = std::filesystem;

namespace wf::platform {
namespace {

std::string describe(int err, const fs::path& path) {
  return std::error_code(err, std::generic_category()).message() + ": '" + path.string() + "'";
}

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A name for a temporary file beside the target, unlikely to be taken.
fs::path temporary_name(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x%04x.tmp", static_cast<unsigned>(random()), counter++ & 0xffffu);
  fs::path temp = target;
  temp += suffix;
  return temp;
}

}  // namespace

ReplaceError::ReplaceError(int err, std::string step, const fs::path& target)
    : std::system_error(err, std::generic_category(), step + " '" + target.string() + "'"),
      step_(std::move(step)) {}

std::optional<std::string> read_data_file(const fs::path& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO with no writer does not wait for one.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError(describe(errno, path));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw FileError(describe(errno, path));
  if (S_ISDIR(st.st_mode)) throw FileError(describe(EISDIR, path));
  if (!S_ISREG(st.st_mode)) throw FileError("not a regular file: '" + path.string() + "'");
  if (static_cast<std::uintmax_t>(st.st_size) > limit)
    throw FileError("larger than " + std::to_string(limit) + " bytes: '" + path.string() + "'");
  std::string content;
  content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // The file may have grown since fstat: read up to one byte beyond the limit to notice.
    if (got == content.size()) {
      if (content.size() > limit) break;
      content.resize(std::min(limit + 1, content.size() + 4096));
    }
    const ssize_t n = ::read(f.fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(describe(errno, path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit)
    throw FileError("larger than " + std::to_string(limit) + " bytes: '" + path.string() + "'");
  content.resize(got);
  return content;
}

void replace_file(const fs::path& target, std::string_view content, FileAccess access) {
  const mode_t mode = access == FileAccess::owner_only ? S_IRUSR | S_IWUSR : 0666;
  fs::path temp;
  Fd f;
  // O_EXCL creates a new file or fails; it never opens an existing one nor follows a symlink.
  for (int attempt = 0; f.fd < 0; ++attempt) {
    temp = temporary_name(target);
    f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f.fd < 0 && (errno != EEXIST || attempt >= 100)) throw ReplaceError(errno, "create", target);
  }
  struct Remove {
    const fs::path& path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{temp};
  // The mode given to open is narrowed by the umask; owner-only must hold regardless.
  if (access == FileAccess::owner_only && ::fchmod(f.fd, S_IRUSR | S_IWUSR) != 0)
    throw ReplaceError(errno, "permissions", target);
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ReplaceError(errno, "write", target);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) throw ReplaceError(errno, "flush", target);
  if (::close(f.release()) != 0) throw ReplaceError(errno, "close", target);
  if (::rename(temp.c_str(), target.c_str()) != 0) throw ReplaceError(errno, "rename", target);
  remove.keep = true;
}

void append_file(const fs::path& path, std::string_view content, FileAccess access) {
  const mode_t mode = access == FileAccess::owner_only ? S_IRUSR | S_IWUSR : 0666;
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode)};
  if (f.fd < 0) throw FileError(describe(errno, path));
  // The mode given to open is narrowed by the umask and applies to new files only.
  if (access == FileAccess::owner_only && ::fchmod(f.fd, S_IRUSR | S_IWUSR) != 0)
    throw FileError(describe(errno, path));
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(describe(errno, path));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(f.release()) != 0) throw FileError(describe(errno, path));
}

bool create_owner_folder(const fs::path& folder) {
  if (!fs::create_directories(folder)) return false;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  return true;
}

std::string c_library_path(const fs::path& path) {
  return path.string();
}

}  // namespace wf::platform
