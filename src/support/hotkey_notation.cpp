// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/hotkey_notation.h"

#include <algorithm>
#include <map>

namespace wf::support::hotkey_notation {
namespace {

// Reads, checks and writes key combinations as text. parse cuts the text at each "+", normalises
// the pieces, takes all but the last as modifiers and throws the error built by invalid at the
// first piece that breaks a rule. format goes the other way, from modifier bits to text, and the
// order of this table is the order it writes. The remaining functions classify or translate a
// single key name and expect it in lower case, as parse leaves it.
constexpr std::pair<Modifier, const char*> kModifierNames[] = {
    {ctrl, "ctrl"}, {alt, "alt"}, {shift, "shift"}, {windows, "windows"}};

}  // namespace

unsigned Combination::modifier_bits() const {
  unsigned b = 0;
  for (Modifier m : modifiers) b |= m;
  return b;
}

std::string normalised(const std::string& name) {
  auto b = name.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  auto e = name.find_last_not_of(" \t");
  std::string s = name.substr(b, e - b + 1);
  // Converted by hand so that the locale plays no part and the bytes of UTF-8 characters stay as
  // they are.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<Modifier> modifier_named(const std::string& n) {
  if (n == "ctrl" || n == "control") return ctrl;
  if (n == "alt") return alt;
  if (n == "shift") return shift;
  if (n == "windows" || n == "win" || n == "super") return windows;
  return std::nullopt;
}

// The text as a message shows it: control characters (a NUL included) as \xNN.
std::string printable(const std::string& text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      // Two digits, high half first: a tab (9) shows as \x09.
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

platform::KeyboardError invalid(const std::string& text, const std::string& why) {
  return platform::KeyboardError("Cannot read the key combination \"" + printable(text) + "\": " + why + ".");
}

Combination parse(const std::string& text) {
  auto fail = [&](const std::string& why) { return invalid(text, why); };
  Combination c;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto p = text.find('+', start);
    // An empty piece is kept and refused below, so "ctrl+" fails with a missing name, and "+"
    // itself can never be the key.
    parts.push_back(normalised(text.substr(start, p == std::string::npos ? std::string::npos : p - start)));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    if (part.empty()) throw fail("a key name is missing");
    // Where char is signed, the bytes of UTF-8 characters are negative; the test for ch >= 0 keeps
    // them from counting as control characters.
    if (std::any_of(part.begin(), part.end(), [](char ch) { return ch == 0x7f || (ch >= 0 && ch < 0x20); }))
      throw fail("a key name holds a control character");
    if (!last) {
      auto m = modifier_named(part);
      if (!m) throw fail("\"" + part + "\" is not a modifier (ctrl, alt, shift, windows)");
      // Compares bits, not spellings, so "ctrl+control+d" is refused as well.
      if (c.modifier_bits() & *m) throw fail("\"" + part + "\" is named twice");
      c.modifiers.push_back(*m);
      continue;
    }
    // The last piece has to be the key, so "ctrl+alt" ends here, as does "ctrl" alone.
    if (modifier_named(part)) throw fail("it names only modifiers; add a key after them");
    if (part == "altgr" || part == "iso_level3_shift") throw fail("AltGr combinations are not supported");
    c.key = part;
  }
  return c;
}

bool is_well_formed(const std::string& text) {
  try {
    parse(text);
    return true;
  } catch (const platform::KeyboardError&) {
    // Only the notation's own error means false; anything else, such as a failed allocation,
    // passes through to the caller.
    return false;
  }
}

std::string format(unsigned modifier_bits, const std::string& key_name) {
  std::string out;
  for (auto& [m, n] : kModifierNames) {
    // Bits 5 (ctrl 1 and shift 4) with the key "f5" give "ctrl+shift+f5", whatever order the user
    // wrote.
    if (modifier_bits & m) out.append(n).append("+");
  }
  return out + key_name;
}

std::optional<char32_t> single_character(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto u = reinterpret_cast<const unsigned char*>(s.data());
  // The high bits of the first byte give the length of the UTF-8 sequence; 0 marks a byte that
  // cannot start one, such as a continuation byte.
  std::size_t len = u[0] < 0x80         ? 1
                    : (u[0] >> 5) == 6  ? 2
                    : (u[0] >> 4) == 14 ? 3
                    : (u[0] >> 3) == 30 ? 4
                                        : 0;
  // Requiring the exact size refuses "ab" and also a sequence cut short, so the loop below never
  // reads past the end.
  if (len == 0 || len != s.size()) return std::nullopt;
  char32_t cp = len == 1 ? u[0] : len == 2 ? (u[0] & 0x1f) : len == 3 ? (u[0] & 0x0f) : (u[0] & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    if ((u[i] & 0xc0) != 0x80) return std::nullopt;
    // Each further byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (u[i] & 0x3f);
  }
  // Only the shortest form of a real character names it.
  const char32_t least = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  // C1 81 would decode to 0x41 but lies below the least value for two bytes, so it is refused;
  // surrogates and values past U+10FFFF are too.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

std::optional<int> function_key_number(const std::string& name) {
  if (name.size() < 2 || name[0] != 'f') return std::nullopt;
  int n = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    const char ch = name[i];
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
    if (n > 35) return std::nullopt;  // also ends the reading before any overflow
  }
  if (n < 1) return std::nullopt;
  return n;
}

std::optional<char32_t> unicode_key(const std::string& name) {
  // The sizes 5 to 7 are the "u" and 4 to 6 digits, so the value stays within 24 bits and cannot
  // overflow.
  if (name.size() < 5 || name.size() > 7 || name[0] != 'u') return std::nullopt;
  char32_t cp = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    const char ch = name[i];
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      digit = ch - 'a' + 10;
    } else {
      return std::nullopt;
    }
    cp = cp * 16 + static_cast<char32_t>(digit);
  }
  // Characters below U+0100 have no name of this form: "u00e9" is refused.
  if (cp < 0x100 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

std::string unicode_key_name(char32_t c) {
  static const char* const kHex = "0123456789abcdef";
  std::string digits;
  // Takes digits from the low end and puts each in front, going on with zeros until there are
  // four: 0x5bc gives "u05bc", 0x1f600 gives "u1f600".
  for (char32_t v = c; v != 0 || digits.size() < 4; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xf]);
  return "u" + digits;
}

std::string keysym_name(const std::string& key) {
  static const std::map<std::string, std::string> named{{"enter", "Return"},
                                                        {"esc", "Escape"},
                                                        {"space", "space"},
                                                        {"tab", "Tab"},
                                                        {"backspace", "BackSpace"},
                                                        {"delete", "Delete"},
                                                        {"insert", "Insert"},
                                                        {"home", "Home"},
                                                        {"end", "End"},
                                                        {"page_up", "Page_Up"},
                                                        {"page_down", "Page_Down"},
                                                        {"left", "Left"},
                                                        {"right", "Right"},
                                                        {"up", "Up"},
                                                        {"down", "Down"},
                                                        {"print", "Print"},
                                                        {"pause", "Pause"},
                                                        {"menu", "Menu"}};
  // The lookup is case-sensitive, so it needs the lower-case name that parse gives. A name that is
  // neither here nor a function key is returned unchanged, without a check that such a key symbol
  // exists.
  if (auto it = named.find(key); it != named.end()) return it->second;
  if (function_key_number(key)) return "F" + key.substr(1);
  return key;
}

}  // namespace wf::support::hotkey_notation
