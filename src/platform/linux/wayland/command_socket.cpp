// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/command_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "support/threads.h"

namespace fs = std::filesystem;

namespace wf::platform::linux_os::wayland {
namespace {

// A longer line comes back cut at this length, with the rest left unread. The bound below serves
// both ends: the listener waiting for a command and the sender waiting for its answer.
constexpr std::size_t kMaxLine = 64;
constexpr int kAnswerBoundMs = 5000;

// Owns one descriptor and closes it once; -1 stands for none. Declaring the moves takes copying
// away, so two objects never close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The descriptor held before goes to the moved-from object, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Throws instead of cutting the path, since a cut path would name another socket.
sockaddr_un address(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, 107 characters pass
  // and 108 throw.
  if (p.size() >= sizeof(a.sun_path)) throw CommandSocketError("the socket path is too long: " + p);
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  return a;
}

// Call it straight after the failed call, before another one changes errno.
std::string why(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Reads up to a line end, at most kMaxLine bytes, waiting at most `bound_ms` for each piece.
std::string read_line(int fd, int bound_ms) {
  std::string line;
  char c;
  while (line.size() < kMaxLine) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, bound_ms) <= 0) break;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

// One send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into an error return; without it SIGPIPE could end the process.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<fs::path> runtime_folder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/') return std::nullopt;
  struct stat st {};
  // A folder owned by another user counts as unusable, and the caller's fallback is taken.
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return fs::path(dir);
}

}  // namespace

fs::path command_socket_path(const std::string& name, const fs::path& fallback_folder) {
  return runtime_folder().value_or(fallback_folder) / (name + ".sock");
}

void listen_for_commands(const fs::path& path, CommandHandler handler) {
  // Comes first, so that a path that is too long throws before anything on disk is touched.
  const sockaddr_un a = address(path);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw CommandSocketError(why("cannot make a socket"));
  std::error_code ec;
  // The error is dropped here because bind fails, and reports it, when the folder is missing.
  fs::create_directories(path.parent_path(), ec);
  // Only a socket is replaced: never a file of another kind that happens to have the name.
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused, even one that leads to a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw CommandSocketError(path.string() + " is there and is no socket");
    ::unlink(path.c_str());
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw CommandSocketError(why("cannot listen on " + path.string()));
  ::chmod(path.c_str(), 0600);
  // Clients are served one at a time; up to about 8 more wait in this queue.
  if (::listen(fd.get(), 8) != 0) throw CommandSocketError(why("cannot listen on " + path.string()));
  // Shared because Fd cannot be copied, and a lambda holding one could not be copied either.
  auto listening = std::make_shared<Fd>(std::move(fd));
  support::threads::start_detached([listening, handler = std::move(handler)] {
    for (;;) {
      Fd client(::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) {
        // An interrupted wait or a client that gave up early concerns one connection only; another
        // error ends the listening thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Other users' programs start nothing here, whatever the folder's rights.
      ucred peer{};
      socklen_t len = sizeof peer;
      // The skipped client is closed by its Fd without a reply, which send_command reports as no
      // answer.
      if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid())
        continue;
      const std::string command = read_line(client.get(), kAnswerBoundMs);
      bool started = false;
      // An exception counts as a refusal; leaving the thread's function, it would terminate the
      // process.
      try {
        started = handler(command);
      } catch (...) {
      }
      write_all(client.get(), started ? "started\n" : "refused\n");
    }
  });
}

RunOutcome send_command(const fs::path& path, const std::string& command) {
  sockaddr_un a{};
  try {
    a = address(path);
  } catch (const CommandSocketError& e) {
    return {1, std::string("Wrenfold cannot reach the running Wrenfold: ") + e.what()};
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return {1, "Wrenfold is not running: start it first, then use \"wrenfold --run " + command + "\"."};
  // The newline lets the listener's read_line finish at once instead of waiting out its bound.
  write_all(fd.get(), command + "\n");
  const std::string answer = read_line(fd.get(), kAnswerBoundMs);
  if (answer == "started") return {0, ""};
  if (answer == "refused") return {1, "The running Wrenfold has no hotkey for \"" + command + "\" now."};
  return {1, "The running Wrenfold did not answer."};
}

}  // namespace wf::platform::linux_os::wayland
