// SPDX-License-Identifier: GPL-3.0-or-later
// Programs the app starts and owns: a background program started with its arguments, its output
// going to a log file, with no console window and no terminal; asked whether it still runs; stopped.
// A program started here ends with the app, however the app ends (a job object on Windows, the
// parent-death signal on Linux).
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wf::platform {

// The program could not be started (missing, not executable, the log file cannot be opened).
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProgramLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;   // after the program's own name; UTF-8
  std::filesystem::path log_file;  // standard output and standard error, appended
};

// One started program. Dropping the object leaves the program running until the app ends.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // False once the program has ended (for whatever reason).
  virtual bool alive() = 0;
  // Asks the program to end (SIGTERM on Linux), waits up to `grace`, then ends it hard. Returns
  // once it has ended. Doing it again does nothing.
  virtual void stop(std::chrono::milliseconds grace) = 0;
  virtual long id() const = 0;  // the OS's process id, for the log
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Throws ProcessStartError.
  virtual std::unique_ptr<ChildProcess> start(const ProgramLaunch& launch) = 0;
  // The file name of a program on this OS ("wrenfold-local-backend" -> "...exe" on Windows).
  virtual std::string program_file_name(std::string_view name) const = 0;
};

// This OS's implementation (src/platform/posix/, src/platform/win32_os/).
std::shared_ptr<Processes> os_processes();

}  // namespace wf::platform
