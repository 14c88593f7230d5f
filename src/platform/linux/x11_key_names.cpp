// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/x11_key_names.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <utility>

#include "support/hotkey_notation.h"

namespace wf::platform::linux_os {
namespace {

// Names that differ from the key symbol's own lower-case name; the first name of a symbol is the
// one read_combination gives back.
constexpr std::pair<const char*, KeySym> kKeyAliases[] = {
    {"esc", XK_Escape},
    {"escape", XK_Escape},
    {"enter", XK_Return},
    {"return", XK_Return},
    {"space", XK_space},
    {"tab", XK_Tab},
    {"backspace", XK_BackSpace},
    {"delete", XK_Delete},
    {"del", XK_Delete},
    {"insert", XK_Insert},
    {"home", XK_Home},
    {"end", XK_End},
    {"page_up", XK_Prior},
    {"pageup", XK_Prior},
    {"page_down", XK_Next},
    {"pagedown", XK_Next},
    {"left", XK_Left},
    {"right", XK_Right},
    {"up", XK_Up},
    {"down", XK_Down},
    {"print", XK_Print},
    {"pause", XK_Pause},
    {"menu", XK_Menu},
    {"caps_lock", XK_Caps_Lock},
};

std::string lower(const std::string& s) {
  return support::hotkey_notation::normalised(s);
}

bool is_modifier_keysym(KeySym k) {
  return IsModifierKey(k) || k == XK_ISO_Level3_Shift || k == XK_ISO_Level5_Shift;
}

// A key symbol name looked up without regard to case ("kp_enter" -> KP_Enter). The table of all
// names is built once.
KeySym keysym_by_name_ignoring_case(const std::string& name) {
  static const std::map<std::string, KeySym> table = [] {
    std::map<std::string, KeySym> t;
    auto add_range = [&](KeySym from, KeySym to) {
      for (KeySym k = from; k <= to; ++k) {
        if (const char* s = XKeysymToString(k)) t.emplace(lower(s), k);
      }
    };
    add_range(0x20, 0xffff);
    add_range(0x1008ff00, 0x1008ffff);
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? NoSymbol : it->second;
}

constexpr KeySym kLastKeysym = 0x1fffffff;

KeySym keysym_named(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return NoSymbol;
  for (auto& [n, k] : kKeyAliases)
    if (name == n) return k;
  if (auto cp = support::hotkey_notation::single_character(name); cp && *cp >= 0x20 && *cp != 0x7f) {
    // Latin-1 characters are their own key symbols; the rest of Unicode maps into 0x01000000.
    if (*cp < 0x100) return static_cast<KeySym>(*cp);
    return static_cast<KeySym>(0x01000000 + *cp);
  }
  if (auto n = support::hotkey_notation::function_key_number(name)) {
    if (*n <= 24) return XK_F1 + static_cast<KeySym>(*n - 1);
    return NoSymbol;
  }
  if (name.size() >= 2 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return NoSymbol;  // a function key this facility does not have
  // Keys of other scripts (armenian_ayb, hebrew_shin, ...) are Unicode key symbols: "u" and the
  // character's code.
  if (auto cp = support::hotkey_notation::unicode_key(name)) return static_cast<KeySym>(0x01000000 + *cp);
  if (name.starts_with("0x")) {
    // A key symbol by its number: the name of keys that have no other, also of those a layout
    // gives only as a number. Key symbols are 29-bit values. (Not left to Xlib, which reads any
    // number that fits an unsigned long.)
    if (name.size() == 2 || name.size() > 10 || !std::all_of(name.begin() + 2, name.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c));
        }))
      return NoSymbol;
    const KeySym k = static_cast<KeySym>(std::stoul(name.substr(2), nullptr, 16));
    return k <= kLastKeysym ? k : NoSymbol;
  }
  if (KeySym k = XStringToKeysym(name.c_str()); k != NoSymbol && k <= kLastKeysym) return k;
  return keysym_by_name_ignoring_case(name);
}

// The name read_combination gives a key: one that keysym_named reads back as the same key.
std::string keysym_display_name(KeySym k) {
  for (auto& [n, ks] : kKeyAliases)
    if (ks == k) return n;
  if (k >= XK_F1 && k <= XK_F24) {
    // Appended rather than "f" + ...: GCC 12 at -O3 reports a false -Wrestrict for that form.
    std::string name = "f";
    name += std::to_string(k - XK_F1 + 1);
    return name;
  }
  if (const char* s = XKeysymToString(k)) {
    std::string name = lower(s);
    if (keysym_named(name) == k) return name;
  }
  if ((k & 0xff000000) == 0x01000000) {
    // A character's key, by the notation's Unicode name where it has one (not past Unicode, nor
    // in the surrogate range).
    const auto cp = static_cast<char32_t>(k & 0x00ffffff);
    std::string name = support::hotkey_notation::unicode_key_name(cp);
    if (support::hotkey_notation::unicode_key(name) == cp) return name;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(k));
  return buf;
}

}  // namespace

unsigned X11Combination::mod_bits() const {
  unsigned b = 0;
  for (support::hotkey_notation::Modifier m : mods) b |= m;
  return b;
}

std::string x11_key_name(unsigned long keysym) {
  return keysym_display_name(static_cast<KeySym>(keysym));
}

unsigned long x11_keysym_named(const std::string& name) {
  return keysym_named(name);
}

bool is_x11_modifier_key(unsigned long keysym) {
  return is_modifier_keysym(static_cast<KeySym>(keysym));
}

std::string x11_combination_text(unsigned mod_bits, unsigned long key) {
  return support::hotkey_notation::format(mod_bits, keysym_display_name(static_cast<KeySym>(key)));
}

// The notation read, then its key looked up among the key symbols.
X11Combination parse_x11_combination(const std::string& text) {
  const support::hotkey_notation::Combination n = support::hotkey_notation::parse(text);
  X11Combination c;
  c.mods = n.modifiers;
  c.key = keysym_named(n.key);
  if (c.key == NoSymbol) throw support::hotkey_notation::invalid(text, "\"" + n.key + "\" is not a key name");
  if (is_modifier_keysym(c.key))
    throw support::hotkey_notation::invalid(text, "\"" + n.key + "\" is a modifier key");
  return c;
}

}  // namespace wf::platform::linux_os
