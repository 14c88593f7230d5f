// SPDX-License-Identifier: GPL-3.0-or-later
// The combination notation: what it accepts, how it reports what it refuses, and the canonical text.
#include "support/hotkey_notation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hn = wf::support::hotkey_notation;

namespace {

// The modifier vectors are compared element by element, so a parse that sorted them into the
// formatter's fixed order would fail on "alt+control+x", which must give alt before ctrl.
TEST(HotkeyNotation, ReadsModifiersInTheOrderWrittenAndTheKeyInLowerCase) {
  struct Case {
    std::string text;
    std::vector<hn::Modifier> modifiers;
    std::string key;
  };
  // Blanks and tabs around a part are dropped, "control" and "super" are read as ctrl and windows,
  // and a lone key such as "q" is a combination without modifiers.
  const Case cases[] = {
      {"ctrl+alt+d", {hn::ctrl, hn::alt}, "d"},      {" Ctrl + Shift + F5 ", {hn::ctrl, hn::shift}, "f5"},
      {"alt+control+x", {hn::alt, hn::ctrl}, "x"},   {"win+space", {hn::windows}, "space"},
      {"super+kp_enter", {hn::windows}, "kp_enter"}, {"q", {}, "q"},
      {"ctrl+\t\xc3\x84", {hn::ctrl}, "\xc3\x84"},  // non-ASCII names are left as written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const hn::Combination got = hn::parse(c.text);
    EXPECT_EQ(got.modifiers, c.modifiers);
    EXPECT_EQ(got.key, c.key);
    EXPECT_TRUE(hn::is_well_formed(c.text));
  }
}

TEST(HotkeyNotation, RefusesWithTheReason) {
  struct Case {
    std::string text;
    std::string why;
    // Defaults to the member declared above it, so text must stay first. Only inputs with a
    // control character give a third value, because the message shows such a byte as an escape:
    // the NUL byte becomes the four characters \x00.
    std::string shown = text;  // the text as the message shows it
  };
  // The explicit length 8 keeps the NUL and the x after it; built from the bare literal, the
  // string would end at "ctrl+d", which is a valid combination.
  const Case cases[] = {
      {"", "a key name is missing"},
      {"ctrl+", "a key name is missing"},
      {"ctrl++d", "a key name is missing"},
      {"+d", "a key name is missing"},
      {"hyper+d", "\"hyper\" is not a modifier (ctrl, alt, shift, windows)"},
      {"d+ctrl", "\"d\" is not a modifier (ctrl, alt, shift, windows)"},
      {"ctrl+control+d", "\"control\" is named twice"},
      {"ctrl+alt", "it names only modifiers; add a key after them"},
      {"shift", "it names only modifiers; add a key after them"},
      {"ctrl+AltGr", "AltGr combinations are not supported"},
      {"ctrl+iso_level3_shift", "AltGr combinations are not supported"},
      {std::string("ctrl+d\0x", 8), "a key name holds a control character", "ctrl+d\\x00x"},
      {"ctrl+\x7f", "a key name holds a control character", "ctrl+\\x7f"},
      {"\x1b+d", "a key name holds a control character", "\\x1b+d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(hn::is_well_formed(c.text));
    try {
      hn::parse(c.text);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const wf::platform::KeyboardError& e) {
      // Compares the whole message, so rewording the frame or a reason breaks this test. For
      // "ctrl+" it must read: Cannot read the key combination "ctrl+": a key name is missing.
      EXPECT_EQ(std::string(e.what()), "Cannot read the key combination \"" + c.shown + "\": " + c.why + ".");
    }
  }
}

TEST(HotkeyNotation, FormatsInTheFixedModifierOrder) {
  EXPECT_EQ(hn::format(hn::shift | hn::ctrl, "f5"), "ctrl+shift+f5");
  EXPECT_EQ(hn::format(hn::windows | hn::alt | hn::shift | hn::ctrl, "d"), "ctrl+alt+shift+windows+d");
  EXPECT_EQ(hn::format(0, "space"), "space");
  // What format writes, parse reads back.
  const hn::Combination c = hn::parse(hn::format(hn::alt | hn::windows, "page_up"));
  // Compares bits, not the modifier list, so the order in which they were read back plays no part.
  EXPECT_EQ(c.modifier_bits(), unsigned{hn::alt | hn::windows});
  EXPECT_EQ(c.key, "page_up");
}

TEST(HotkeyNotation, SingleCharacterDecodesExactlyOneUtf8Character) {
  EXPECT_EQ(hn::single_character("a"), U'a');
  EXPECT_EQ(hn::single_character("\xc3\xa4"), U'\u00e4');
  EXPECT_EQ(hn::single_character("\xe2\x82\xac"), U'\u20ac');
  EXPECT_EQ(hn::single_character("\xf0\x9f\x98\x80"), U'\U0001F600');
  // Overlong forms, surrogates and code points beyond U+10FFFF are no characters (found by fuzzing).
  for (const char* s : {"", "ab", "\xc3", "\xc3\xa4x", "\x80", "\xe2\x28\xa1", "\xe0\x88\x88", "\xc1\xa1",
                        "\xf0\x80\x80\xa0", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    SCOPED_TRACE(s);
    // For example, C1 A1 would decode to 0x61, the letter a, which has a one-byte form, and F4 90
    // 80 80 to 0x110000, one past the last code point.
    EXPECT_FALSE(hn::single_character(s).has_value());
  }
}

TEST(HotkeyNotation, FunctionAndUnicodeKeyNames) {
  // Leading zeros are accepted, so "f012" is 12. The number must lie in 1 to 35, and one too large
  // for an int gives no key instead of wrapping round.
  const std::pair<std::string, std::optional<int>> functions[] = {
      {"f1", 1},
      {"f12", 12},
      {"f35", 35},
      {"f012", 12},
      {"f0", std::nullopt},
      {"f36", std::nullopt},
      {"f99999999999", std::nullopt},
      {"f", std::nullopt},
      {"f1a", std::nullopt},
      {"f\xff", std::nullopt},
      {"g1", std::nullopt},
      {"f-1", std::nullopt},
  };
  for (const auto& [name, n] : functions) EXPECT_EQ(hn::function_key_number(name), n) << name;
  // The digits are lower-case hexadecimal, at least four of them, and the value must be U+0100 or
  // above: "u00e4" is refused for its value, "u561" for its length.
  const std::pair<std::string, std::optional<char32_t>> unicode[] = {
      {"u0561", U'\u0561'},    {"u05bc", U'\u05bc'},      {"u10ffff", U'\U0010ffff'}, {"u0100", U'\u0100'},
      {"u00e4", std::nullopt}, {"u110000", std::nullopt}, {"ud800", std::nullopt},    {"u05BC", std::nullopt},
      {"u561", std::nullopt},  {"u0561x", std::nullopt},  {"u", std::nullopt},        {"v0561", std::nullopt},
  };
  for (const auto& [name, cp] : unicode) EXPECT_EQ(hn::unicode_key(name), cp) << name;
  // The number is padded to four digits, so 0x561 gains a zero, while 0x1f600 already has five and
  // is written as it is.
  EXPECT_EQ(hn::unicode_key_name(U'\u0561'), "u0561");
  EXPECT_EQ(hn::unicode_key_name(U'\U0001f600'), "u1f600");
  // These include both ends of the range and the step from four digits to five, between U+FFFF and
  // U+10000.
  for (char32_t c : {U'\u0100', U'\u05bc', U'\uffff', U'\U00010000', U'\U0010ffff'})
    EXPECT_EQ(hn::unicode_key(hn::unicode_key_name(c)), c);
}

}  // namespace
