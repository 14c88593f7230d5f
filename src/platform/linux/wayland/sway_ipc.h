// SPDX-License-Identifier: GPL-3.0-or-later
// sway's IPC socket (SWAYSOCK): the hotkeys as bindings that run `wrenfold --run NAME`, and the
// window identity of the paste-back from sway's tree of windows.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/linux/wayland/parts.h"
#include "platform/window_focus.h"

namespace wf::platform::linux_os::wayland {

class SwayIpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One request and its answer on a connection of its own. Throws SwayIpcError.
nlohmann::json sway_request(const std::filesystem::path& socket, std::uint32_t type,
                            const std::string& payload);
// Runs sway commands; throws SwayIpcError with sway's own words when one fails.
void sway_command(const std::filesystem::path& socket, const std::string& commands);

// The combination as sway's bindsym names it ("ctrl+alt+d" -> "Ctrl+Mod1+d"). Throws KeyboardError.
std::string sway_keys(const std::string& combination);
// The keys of a bindsym line of a sway config ("bindsym --release $mod+Return exec foot" ->
// "Mod4+Return" with $mod as Mod4), in the order sway_keys gives, for comparing; absent for other lines.
std::optional<std::string> sway_binding_keys(const std::string& line,
                                             const std::map<std::string, std::string>& variables);

// Hotkeys as sway bindings that run `program --run NAME`. A combination that the user's sway config
// binds to something else is refused, never taken over.
class SwayBindings : public HotkeySource {
 public:
  SwayBindings(std::filesystem::path socket, std::filesystem::path program);
  void bind(const std::string& command, const std::string& combination, std::function<void()> press) override;
  void unbind(const std::string& command) override;

 private:
  std::filesystem::path socket_, program_;
  std::mutex mutex_;
  std::map<std::string, std::string> bound_;  // command -> sway keys
};

// The focused window of sway's tree, by its container id; activation through a focus command.
class SwayWindowFocus : public WindowFocus {
 public:
  explicit SwayWindowFocus(std::filesystem::path socket);
  std::optional<WindowId> active_window() override;
  bool exists(WindowId window) override;
  bool activate(WindowId window, std::chrono::milliseconds bound) override;

 private:
  std::filesystem::path socket_;
};

}  // namespace wf::platform::linux_os::wayland
