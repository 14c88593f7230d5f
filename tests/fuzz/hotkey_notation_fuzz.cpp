// SPDX-License-Identifier: GPL-3.0-or-later
// The hotkey notation. Only KeyboardError escapes parse; what the formatter writes for a parsed
// combination parses back to the same modifiers and key and formats to the same text; a name read as
// one character is exactly that character's UTF-8; function key and Unicode key names read back from
// the names written for them.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/hotkey_notation.h"
#include "text/text.h"

namespace hn = wf::support::hotkey_notation;

namespace {

std::string utf8(char32_t cp) {
  std::string out;
  wf::text::append_utf8(out, cp);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(wf::fuzz::as_text(data, size));

  if (const auto cp = hn::single_character(text)) {
    FUZZ_CHECK(*cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF));
    FUZZ_CHECK(utf8(*cp) == text);
  }
  if (const auto f = hn::function_key_number(text)) {
    FUZZ_CHECK(*f >= 1 && *f <= 35);
    FUZZ_CHECK(hn::function_key_number("f" + std::to_string(*f)) == f);
  }
  if (const auto u = hn::unicode_key(text)) {
    FUZZ_CHECK(*u >= 0x100 && *u <= 0x10FFFF && !(*u >= 0xD800 && *u <= 0xDFFF));
    FUZZ_CHECK(hn::unicode_key(hn::unicode_key_name(*u)) == u);
  }
  if (size >= 3) {
    // Every character from U+0100 on has a Unicode key name that reads back as it.
    const char32_t c = (char32_t{data[0]} << 16 | char32_t{data[1]} << 8 | data[2]) % 0x110000;
    if (c >= 0x100 && !(c >= 0xD800 && c <= 0xDFFF))
      FUZZ_CHECK(hn::unicode_key(hn::unicode_key_name(c)) == c);
  }
  const std::string n = hn::normalised(text);
  FUZZ_CHECK(hn::normalised(n) == n);

  hn::Combination c;
  try {
    c = hn::parse(text);
  } catch (const wf::platform::KeyboardError& e) {
    FUZZ_CHECK(std::string(e.what()).starts_with("Cannot read the key combination \""));
    FUZZ_CHECK(!hn::is_well_formed(text));
    return 0;
  }
  FUZZ_CHECK(hn::is_well_formed(text));
  FUZZ_CHECK(!c.key.empty() && c.key == hn::normalised(c.key) && c.key.find('+') == std::string::npos);
  FUZZ_CHECK(!hn::modifier_named(c.key));

  const std::string canonical = hn::format(c.modifier_bits(), c.key);
  const hn::Combination back = hn::parse(canonical);
  FUZZ_CHECK(back.modifier_bits() == c.modifier_bits() && back.key == c.key);
  FUZZ_CHECK(hn::format(back.modifier_bits(), back.key) == canonical);
  return 0;
}
