// SPDX-License-Identifier: GPL-3.0-or-later
// The per-process OS services on POSIX systems: user folders, the single-instance lock, the
// standard streams and the local time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/console_process.h"

#include "platform/instance_lock.h"
#include "platform/listen_socket.h"
#include "platform/local_time.h"
#include "platform/std_streams.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace wf::platform {
namespace {

// An empty HOME counts as unset, so the password database is asked next; the working folder is the
// last resort.
fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// Sockets that hold a lock stay open until the process ends.
std::mutex g_lock_mutex;
std::vector<int> g_instance_locks;

}  // namespace

fs::path user_data_base() {
  const char* appdata = std::getenv("APPDATA");
  return (appdata && *appdata) ? fs::path(appdata) : home_dir();
}

fs::path executable_dir() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running program's file, however it was started;
  // where it cannot be read, the working folder stands in.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

namespace {

// The user's runtime folder: $XDG_RUNTIME_DIR when it names a folder this user owns.
std::optional<fs::path> runtime_folder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir || dir[0] != '/') return std::nullopt;
  struct stat st {};
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return fs::path(dir);
}

}  // namespace

bool hold_instance_lock(const std::string& name, const fs::path& fallback_folder) {
  fs::path folder = runtime_folder().value_or(fallback_folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / (name + ".lock");
  // Never through a link someone else planted; the file holds nothing.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err != EWOULDBLOCK;
  }
  // Kept open until the process ends: the lock goes with it.
  std::lock_guard lock(g_lock_mutex);
  g_instance_locks.push_back(fd);
  return true;
}

void redirect_std_streams(const fs::path& log_file) {
  // The log holds the texts the user corrected: theirs alone, also when an older file was wider.
  int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + log_file.string());
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  std::fflush(stdout);
  std::fflush(stderr);
  // One open file behind both streams: their lines never overwrite each other.
  const bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  int err = errno;
  ::close(fd);
  if (!ok)
    throw std::system_error(err, std::generic_category(), "cannot redirect output to " + log_file.string());
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

void rotate_std_streams(const fs::path& log_file, const fs::path& previous) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The open descriptors follow the file to its new name; the new file takes over the streams.
  if (::rename(log_file.c_str(), previous.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot move " + log_file.string());
  redirect_std_streams(log_file);
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

void set_exclusive_listener(std::uintptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void widen_backlog(std::uintptr_t socket, int backlog) {
  ::listen(static_cast<int>(socket), backlog);
}

fs::path local_data_base() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) return x;
  return home_dir() / ".local" / "share";
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void on_stop_request(std::function<void()> stop) {
  // Blocked here, so every thread started afterwards inherits the mask and only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop = std::move(stop)] {
    int sig = 0;
    sigwait(&set, &sig);
    stop();
  }).detach();
}

}  // namespace wf::platform
