// SPDX-License-Identifier: GPL-3.0-or-later
// The global keyboard facility on Windows. Hotkeys are registered with RegisterHotKey (MOD_NOREPEAT)
// on a message-only window of a thread of its own, where their callbacks run; synthetic keys go
// through SendInput; the next combination is read with a low-level keyboard hook that passes every
// key on. The notation is the shared one (support/hotkey_notation.h); key names map to the virtual
// keys of the current keyboard layout.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard.h"

namespace wf::platform::win32 {

class Win32Keyboard : public Keyboard {
 public:
  // Starts the facility's thread. Throws KeyboardError when it cannot.
  Win32Keyboard();
  ~Win32Keyboard() override;
  Win32Keyboard(const Win32Keyboard&) = delete;
  Win32Keyboard& operator=(const Win32Keyboard&) = delete;

  void add_hotkey(const std::string& combination, std::function<void()> callback) override;
  void remove_hotkey(const std::string& combination) override;
  void release_key(const std::string& name) override;
  // Polls the key's state (GetAsyncKeyState) every 10 ms. Throws KeyboardError for an unknown name.
  bool wait_key_released(const std::string& key, std::chrono::milliseconds bound) override;
  // Releases every modifier still held (see held_modifier_keys) before it presses the combination;
  // they stay released.
  void send(const std::string& combination) override;
  std::string read_combination() override;
  // Called (on the sending thread) with a text for the user when send() refuses to send keys to a
  // window that runs at a higher integrity level (as administrator): Windows would drop them.
  void set_blocked_input_notice(std::function<void(const std::string&)> notice);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The notation of a combination, for the tests: modifiers as MOD_* bits and the virtual key of the
// current layout. Throws KeyboardError.
struct VirtualCombination {
  unsigned modifiers = 0;  // MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_WIN
  unsigned vk = 0;
};
VirtualCombination to_virtual(const std::string& combination);
// The notation of a virtual key with modifiers ("ctrl+alt+d"); empty for a key without a name.
std::string from_virtual(unsigned modifiers, unsigned vk);
// The virtual key of a notation's letter or digit on every layout ('A'-'Z', '0'-'9'); 0 for
// other characters, which are looked up on the current layout.
unsigned letter_or_digit_vk(char32_t ch);
// What ctrl+alt with the key types on a keyboard layout (an HKL); empty where it types nothing,
// as on the US layout. Where it types, ctrl+alt is AltGr and the combination is refused.
std::wstring altgr_text(unsigned vk, void* layout);
// The integrity level (a SECURITY_MANDATORY_*_RID) of a process; `denied` tells when its token
// could not be read for lack of access. Whether keys sent from a process at `ours` reach one at
// `theirs`; the text send() gives when they would not.
std::optional<unsigned long> process_integrity(unsigned long pid, bool& denied);
bool input_blocked(std::optional<unsigned long> ours, std::optional<unsigned long> theirs, bool denied);
std::string blocked_input_text();
// The modifier keys that send() releases first when they are held (both Windows keys among them).
std::vector<unsigned> held_modifier_keys();

}  // namespace wf::platform::win32
