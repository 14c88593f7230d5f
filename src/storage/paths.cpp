#include "storage/paths.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifndef WRENFOLD_RESOURCE_DIR
#define WRENFOLD_RESOURCE_DIR "/usr/local/share/wrenfold"
#endif

namespace fs = std::filesystem;

namespace wf::paths {
namespace {

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
#ifndef _WIN32
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
#else
  if (const char* h = std::getenv("USERPROFILE"); h && *h) return h;
#endif
  return ".";
}

// Sockets that hold a lock stay open until the process ends.
std::mutex g_lock_mutex;
std::vector<int> g_instance_sockets;

#if !WRENFOLD_PACKAGED
fs::path executable_dir() {
#ifdef _WIN32
  return fs::current_path();
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
#endif
}
#endif

}  // namespace

std::string get_app_data_dir() {
  const char* appdata = std::getenv("APPDATA");
  fs::path base = (appdata && *appdata) ? fs::path(appdata) : fs::path(home_dir());
  fs::path dir = base / "Wrenfold";
  fs::create_directories(dir);  // an existing folder is fine; other failures throw
  return dir.string();
}

bool acquire_single_instance_lock() {
  return acquire_single_instance_lock(SINGLE_INSTANCE_PORT);
}

bool acquire_single_instance_lock(std::uint16_t port) {
#ifdef _WIN32
  (void)port;
  return true;  // the Windows layer provides its own
#else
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
#endif
}

std::string resource_path(const std::string& relative_path) {
#if WRENFOLD_PACKAGED
  fs::path base = WRENFOLD_RESOURCE_DIR;
#else
  fs::path base = executable_dir();
#endif
  return (base / fs::path(relative_path)).string();
}

}  // namespace wf::paths
