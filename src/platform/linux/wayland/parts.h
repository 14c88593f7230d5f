// SPDX-License-Identifier: GPL-3.0-or-later
// The pieces of the Wayland layer that differ per desktop. The platform's Keyboard is made of a key
// injector (synthetic copy and paste) and a hotkey source (what makes a combination start a
// command); its Clipboard and WindowFocus are whichever implementation the desktop allows
// (wayland_services.h chooses). Each desktop's pieces live in their own files beside this one.
#pragma once
#include <functional>
#include <string>

namespace wf::platform::linux_os::wayland {

// The commands a hotkey starts, by the names that `wrenfold --run NAME` takes.
inline constexpr const char* CORRECTION_COMMAND = "correction";
inline constexpr const char* VOICE_COMMAND = "voice";

// Synthetic keys to the focused window.
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  // Presses the keys of a combination ("ctrl+c") in order and releases them in reverse. Throws
  // KeyboardError.
  virtual void send(const std::string& combination) = 0;
  // Releases a modifier ("ctrl", "alt", "shift") that this injector may hold. Throws KeyboardError
  // for a name that is not one.
  virtual void release_key(const std::string& name) = 0;
};

// What makes pressing a combination start a command: a binding of the compositor that runs
// `wrenfold --run NAME`, a shortcut of the desktop portal, or nothing but an explanation. Presses
// that arrive as `wrenfold --run NAME` reach the keyboard without the source.
class HotkeySource {
 public:
  virtual ~HotkeySource() = default;
  // Makes the combination start the command. `press` may be called on any thread and returns
  // promptly. Throws KeyboardError, in words for the user, when the desktop refuses.
  virtual void bind(const std::string& command, const std::string& combination,
                    std::function<void()> press) = 0;
  // Undoes a bind of the command; nothing when it is not bound.
  virtual void unbind(const std::string& command) = 0;
};

}  // namespace wf::platform::linux_os::wayland
