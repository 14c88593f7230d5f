// The combination notation: what it accepts, how it reports what it refuses, and the canonical text.
#include "platform/hotkey_notation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hn = wf::hotkey_notation;

namespace {

TEST(HotkeyNotation, ReadsModifiersInTheOrderWrittenAndTheKeyInLowerCase) {
  struct Case {
    std::string text;
    std::vector<hn::Modifier> modifiers;
    std::string key;
  };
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
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(hn::is_well_formed(c.text));
    try {
      hn::parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const wf::platform::KeyboardError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read the key combination \"" + c.text + "\": " + c.why + ".");
    }
  }
}

TEST(HotkeyNotation, FormatsInTheFixedModifierOrder) {
  EXPECT_EQ(hn::format(hn::shift | hn::ctrl, "f5"), "ctrl+shift+f5");
  EXPECT_EQ(hn::format(hn::windows | hn::alt | hn::shift | hn::ctrl, "d"), "ctrl+alt+shift+windows+d");
  EXPECT_EQ(hn::format(0, "space"), "space");
  // What format writes, parse reads back.
  const hn::Combination c = hn::parse(hn::format(hn::alt | hn::windows, "page_up"));
  EXPECT_EQ(c.modifier_bits(), unsigned{hn::alt | hn::windows});
  EXPECT_EQ(c.key, "page_up");
}

TEST(HotkeyNotation, SingleCharacterDecodesExactlyOneUtf8Character) {
  EXPECT_EQ(hn::single_character("a"), U'a');
  EXPECT_EQ(hn::single_character("\xc3\xa4"), U'\u00e4');
  EXPECT_EQ(hn::single_character("\xe2\x82\xac"), U'\u20ac');
  EXPECT_EQ(hn::single_character("\xf0\x9f\x98\x80"), U'\U0001F600');
  for (const char* s : {"", "ab", "\xc3", "\xc3\xa4x", "\x80", "\xe2\x28\xa1"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(hn::single_character(s).has_value());
  }
}

}  // namespace
