// SPDX-License-Identifier: GPL-3.0-or-later
// `wrenfold --run NAME`: a second start that hands one command ("correction", "voice") to the
// running Wrenfold, so that a desktop's own key binding can start it. The running instance listens
// on a socket of the user's beside its single-instance lock (the user's runtime folder, else the
// data folder), answers only its own user, and reads one short line per connection.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace wf::platform::linux_os::wayland {

class CommandSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The socket's path for the instance lock called `name`, with `fallback_folder` where the lock
// falls back when the runtime folder cannot be used.
std::filesystem::path command_socket_path(const std::string& name,
                                          const std::filesystem::path& fallback_folder);

// Handles one command; false when it starts nothing (unknown name, no hotkey for it).
using CommandHandler = std::function<bool(const std::string& command)>;

// Listens on `path` (made anew: the caller holds the instance lock, so any socket there is stale)
// for the rest of the process, on a detached thread of its own. Throws CommandSocketError.
void listen_for_commands(const std::filesystem::path& path, CommandHandler handler);

// What a `--run` start says and its exit status.
struct RunOutcome {
  int status;  // 0: the running instance took the command
  std::string message;
};

// Hands the command to the instance listening on `path` and waits for its answer.
RunOutcome send_command(const std::filesystem::path& path, const std::string& command);

}  // namespace wf::platform::linux_os::wayland
