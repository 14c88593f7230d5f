// SPDX-License-Identifier: GPL-3.0-or-later
// The names of keys on X11: the key symbol a key name of the hotkey notation stands for, and the
// name a key symbol is given back under (see x11_keyboard.h for the names). Only Xlib's tables of
// key symbols are used; no display is opened.
#pragma once
#include <string>
#include <vector>

#include "support/hotkey_notation.h"

namespace wf::platform::linux_os {

// The name read_combination gives a key symbol, and the key symbol a key name (as the notation
// hands it over: trimmed, ASCII in lower case) stands for, 0 when none.
std::string x11_key_name(unsigned long keysym);
unsigned long x11_keysym_named(const std::string& name);
// Shift, Control, Alt, the Windows key, AltGr and the other modifier keys.
bool is_x11_modifier_key(unsigned long keysym);

// A combination as the keyboard facility grabs and sends it: the notation's modifiers and the
// key's symbol.
struct X11Combination {
  std::vector<support::hotkey_notation::Modifier> mods;  // in the order written
  unsigned long key = 0;
  unsigned mod_bits() const;
};
// The notation read, then its key looked up among the key symbols. Throws the notation's error for a
// text that is no combination, names no key, or names a modifier key as the key.
X11Combination parse_x11_combination(const std::string& text);
// The notation of the modifiers and the key, the key under the name x11_key_name gives it.
std::string x11_combination_text(unsigned mod_bits, unsigned long keysym);

}  // namespace wf::platform::linux_os
