// SPDX-License-Identifier: GPL-3.0-or-later
// The notation of key combinations, the same on every platform: names joined by "+",
// case-insensitive, spaces around names ignored, modifiers first and exactly one other key last
// ("ctrl+alt+d", "shift+f5", "windows+space"). Modifiers are ctrl (control), alt, shift and windows
// (win, super). What names a key is the platform's business (key symbols on X11); this module
// reads the structure, checks it and writes combinations back in the canonical order.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard.h"

namespace wf::support::hotkey_notation {

// Modifiers, as bits, in the notation's fixed order.
enum Modifier : unsigned { ctrl = 1, alt = 2, shift = 4, windows = 8 };

struct Combination {
  std::vector<Modifier> modifiers;  // in the order written
  std::string key;                  // the last name, trimmed and in lower case
  unsigned modifier_bits() const;
};

// Splits and checks a combination. Throws platform::KeyboardError ("Cannot read the key combination
// "<text>": <why>.") when a name is missing or holds a control character (a NUL included), a
// modifier is unknown or named twice, only modifiers are named, or the key is AltGr. Whether the key
// names a key is left to the platform. Every failure of reading a combination is a KeyboardError.
Combination parse(const std::string& text);

// The error parse throws, for reasons the platform finds about the key ("\"q\" is not a key name").
// Control characters of the text show as \xNN.
platform::KeyboardError invalid(const std::string& text, const std::string& why);

// True when parse accepts the text.
bool is_well_formed(const std::string& text);

// The modifier of a name in lower case ("control" -> ctrl); nullopt for any other name.
std::optional<Modifier> modifier_named(const std::string& name);

// The canonical text: the modifiers in the fixed order, then the key's name ("ctrl+shift+f5").
std::string format(unsigned modifier_bits, const std::string& key_name);

// A name as the notation compares it: trimmed of spaces and tabs, ASCII letters in lower case.
std::string normalised(const std::string& name);

// The one character a name consists of (UTF-8), or nullopt when it is not exactly one character.
std::optional<char32_t> single_character(const std::string& name);

// The number of a function key name ("f5" -> 5): "f" and decimal digits, of any length, giving a
// number from 1 to 35; nullopt for any other name ("f0", "f99999999999", "f+5").
std::optional<int> function_key_number(const std::string& name);

// A key of the notation as X11 and xkbcommon spell key symbols: named keys as "Return",
// "Page_Up", function keys as "F5", letters and digits as they are.
std::string keysym_name(const std::string& key);

// The character a Unicode key name stands for ("u05bc" -> U+05BC): "u" and 4 to 6 hexadecimal
// digits naming a character from U+0100 on (not a surrogate); nullopt for any other name.
std::optional<char32_t> unicode_key(const std::string& name);
// The Unicode key name of a character: "u" and at least 4 lower-case hexadecimal digits.
std::string unicode_key_name(char32_t c);

}  // namespace wf::support::hotkey_notation
