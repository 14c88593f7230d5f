// SPDX-License-Identifier: GPL-3.0-or-later
// The keyboard facility on Wayland, made of the desktop's pieces (parts.h): hotkeys through a
// hotkey source and through `wrenfold --run NAME` (run_command), synthetic keys through a key
// injector. Wayland lets no client read keys typed into other windows, so read_combination throws.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/keyboard.h"
#include "platform/linux/wayland/parts.h"

namespace wf::platform::linux_os::wayland {

// The command ("correction", "voice") that a combination is registered for, absent for none.
using CommandOfCombination = std::function<std::optional<std::string>(const std::string& combination)>;

class WaylandKeyboard : public Keyboard {
 public:
  // Either piece may be absent: no injector, and send throws; no source, and hotkeys arrive only as
  // `wrenfold --run NAME`.
  WaylandKeyboard(std::shared_ptr<KeyInjector> injector, std::shared_ptr<HotkeySource> source,
                  CommandOfCombination command_of);
  ~WaylandKeyboard() override;

  void add_hotkey(const std::string& combination, std::function<void()> callback) override;
  void remove_hotkey(const std::string& combination) override;
  void release_key(const std::string& name) override;
  void send(const std::string& combination) override;
  std::string read_combination() override;

  // A press of the command's hotkey from outside (`wrenfold --run NAME`): runs the callback of the
  // hotkey registered for it. False when none is.
  bool run_command(const std::string& command);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wf::platform::linux_os::wayland
