// The per-process OS services on POSIX systems: user folders, the single-instance lock, the
// standard streams and the local time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// Sockets that hold a lock stay open until the process ends.
std::mutex g_lock_mutex;
std::vector<int> g_instance_sockets;

}  // namespace

fs::path user_data_base() {
  const char* appdata = std::getenv("APPDATA");
  return (appdata && *appdata) ? fs::path(appdata) : home_dir();
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

bool hold_loopback_port(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(g_lock_mutex);
  g_instance_sockets.push_back(fd);
  return true;
}

void redirect_std_streams(const fs::path& log_file) {
  int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + log_file.string());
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
