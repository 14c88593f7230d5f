// SPDX-License-Identifier: GPL-3.0-or-later
// Synthetic keys on wlroots compositors (sway and others): a virtual keyboard of the
// virtual-keyboard protocol with a full xkbcommon keymap of the user's layout (XKB_DEFAULT_*
// when set), so that "ctrl+c" reaches the focused window as the key that types "c" with Control
// held, as a real keyboard sends it.
#pragma once
#include <memory>

#include "platform/linux/wayland/parts.h"
#include "platform/linux/wayland/wayland_connection.h"

namespace wf::platform::linux_os::wayland {

class VirtualKeyboard : public KeyInjector {
 public:
  // Null when the compositor offers no virtual keyboard. Throws WaylandError when the keymap
  // cannot be made.
  static std::shared_ptr<VirtualKeyboard> create(std::shared_ptr<WaylandConnection> connection);
  ~VirtualKeyboard() override;

  // Every key name of the notation that the keymap types; throws KeyboardError for others. Waits
  // until the compositor has handled the keys.
  void send(const std::string& combination) override;
  void release_key(const std::string& name) override;

  struct State;

 private:
  explicit VirtualKeyboard(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace wf::platform::linux_os::wayland
