// SPDX-License-Identifier: GPL-3.0-or-later
// Lower case of the word helpers, checked against ICU for every code point.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "text/text.h"

TEST(Words, LowerCaseIsUnicodesSimpleMappingForEveryCharacter) {
  // ICU is the reference: every code point, surrogates aside.
  std::size_t differ = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (static_cast<UChar32>(wf::text::to_lower(static_cast<char32_t>(c))) != u_tolower(c) && ++differ < 10)
      ADD_FAILURE() << std::hex << "U+" << c << ": " << static_cast<unsigned>(wf::text::to_lower(c))
                    << " != " << u_tolower(c);
  }
  EXPECT_EQ(differ, 0u);
  struct Case {
    std::string text, lower;
  };
  const std::vector<Case> cases = {
      {"PRÉMIUM", "prémium"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},        // simple mapping: no final sigma
      {"İ", "i"},                    // two bytes become one
      {"\u023A", "\u2C65"},          // two bytes become three
      {"\U00010400", "\U00010428"},  // beyond the Basic Multilingual Plane
      {"A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},  // bytes that are not UTF-8 stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wf::text::lower_case(c.text), c.lower) << c.text;
}
