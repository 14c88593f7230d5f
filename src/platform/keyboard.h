// SPDX-License-Identifier: GPL-3.0-or-later
// The global keyboard facility: hotkeys, synthetic keys, and reading the next combination.
//
// A combination is written as key names joined by "+", modifiers first: "ctrl+alt+d". Modifier names
// are ctrl, alt, shift and windows; other keys are named by their key symbol in lower case ("d",
// "f5", "space", "enter", "tab", "esc", "backspace", "delete", "home", "left", ...).
#pragma once
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wf::platform {

// A combination that cannot be parsed, registered or sent.
class KeyboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// remove_hotkey of a text under which no hotkey is registered.
class HotkeyLookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Registering several hotkeys of which the facility refused some; every other one is registered.
// Carries the refused combinations; the message gives the reason for each.
class HotkeysUnavailable : public KeyboardError {
 public:
  HotkeysUnavailable(const std::string& message, std::vector<std::string> combinations)
      : KeyboardError(message), combinations_(std::move(combinations)) {}
  const std::vector<std::string>& combinations() const { return combinations_; }

 private:
  std::vector<std::string> combinations_;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Registers a global hotkey. The callback runs on the facility's own thread at each press and must
  // return promptly. Throws KeyboardError.
  virtual void add_hotkey(const std::string& combination, std::function<void()> callback) = 0;
  // Removes the hotkey registered under exactly this text. Throws HotkeyLookupError when none is.
  virtual void remove_hotkey(const std::string& combination) = 0;
  // Releases one named key ("ctrl", "alt", "shift"). Throws KeyboardError.
  virtual void release_key(const std::string& name) = 0;
  // Presses the keys of the combination in order and releases them in reverse. Throws KeyboardError.
  virtual void send(const std::string& combination) = 0;
  // Waits until the named key (not a modifier: "d", "f5") is up, at most `bound`. True when it is up
  // (or the platform cannot tell, which returns at once); false when it was still down at the bound.
  // Throws KeyboardError for a name that is not a key.
  virtual bool wait_key_released(const std::string& name, std::chrono::milliseconds bound) {
    (void)name;
    (void)bound;
    return true;
  }
  // Blocks until the user presses a combination anywhere (not suppressing it) and returns it in the
  // notation above. While it waits, and for the press that ends it, registered hotkeys run no
  // callback: recording a combination that is also a hotkey does not run that hotkey's command.
  // Throws KeyboardError.
  virtual std::string read_combination() = 0;
};

}  // namespace wf::platform
