// SPDX-License-Identifier: GPL-3.0-or-later
// Programs the app starts on POSIX systems: fork and exec from one thread that lives as long as the
// process, so that the parent-death signal, which Linux ties to the thread that forked, reaches the
// program only when the app itself ends.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace wf::platform {
namespace {

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  bool alive() override {
    std::lock_guard lock(mutex_);
    return poll_locked();
  }

  void stop(std::chrono::milliseconds grace) override {
    std::lock_guard lock(mutex_);
    if (!poll_locked()) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < end) {
      if (!poll_locked()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }

  long id() const override { return pid_; }

 private:
  // True while the program runs; reaps it once it has ended.
  bool poll_locked() {
    if (ended_) return false;
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == 0) return true;
    ended_ = true;  // reaped now, or not ours to reap any more
    return false;
  }

  std::mutex mutex_;
  pid_t pid_;
  bool ended_ = false;
};

struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int f = -1) : fd(f) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(pid_t parent, int log_fd, int null_fd, int report_fd, const char* path,
                             char* const* argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);  // the app ended before the signal was asked for
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0 ||
      ::dup2(log_fd, STDERR_FILENO) < 0) {
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Whatever else the app holds open stays out of the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(path, argv);
  const int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

std::unique_ptr<ChildProcess> spawn(const ProgramLaunch& launch) {
  FileDescriptor log(::open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (log.fd < 0)
    throw ProcessStartError("cannot open " + launch.log_file.string() + ": " + std::strerror(errno));
  FileDescriptor null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int pipe_fds[2];
  if (null_in.fd < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw ProcessStartError(std::string("cannot start a program: ") + std::strerror(errno));
  FileDescriptor report_read(pipe_fds[0]), report_write(pipe_fds[1]);

  const std::string path = launch.program.string();
  std::vector<std::string> words{path};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw ProcessStartError(std::string("cannot start a program: ") + std::strerror(errno));
  if (pid == 0) exec_child(parent, log.fd, null_in.fd, report_write.fd, path.c_str(), argv.data());

  // The pipe closes on a successful exec; otherwise the child reports why it failed.
  ::close(report_write.fd);
  report_write.fd = -1;
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_read.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n == sizeof child_errno) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw ProcessStartError("cannot start " + path + ": " + std::strerror(child_errno));
  }
  return std::make_unique<PosixChild>(pid);
}

// The one thread that forks: started on first use, never ends. Its state is shared with the thread,
// so it stays valid however the process ends.
class Spawner {
 public:
  std::unique_ptr<ChildProcess> start(const ProgramLaunch& launch) {
    std::unique_ptr<ChildProcess> result;
    std::exception_ptr error;
    bool done = false;
    std::unique_lock lock(state_->mutex);
    if (!state_->running) {
      std::thread([state = state_] { loop(*state); }).detach();
      state_->running = true;
    }
    state_->jobs.push_back([&] {
      try {
        result = spawn(launch);
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    });
    state_->wake.notify_all();
    state_->wake.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
    return result;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool running = false;
  };

  static void loop(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      state.wake.wait(lock, [&] { return !state.jobs.empty(); });
      auto job = std::move(state.jobs.front());
      state.jobs.pop_front();
      job();  // under the lock: one start at a time, and its caller wakes only after it
      state.wake.notify_all();
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class PosixProcesses final : public Processes {
 public:
  std::unique_ptr<ChildProcess> start(const ProgramLaunch& launch) override { return spawner_.start(launch); }
  std::string program_file_name(std::string_view name) const override { return std::string(name); }

 private:
  Spawner spawner_;
};

}  // namespace

std::shared_ptr<Processes> os_processes() {
  static auto processes = std::make_shared<PosixProcesses>();
  return processes;
}

}  // namespace wf::platform
