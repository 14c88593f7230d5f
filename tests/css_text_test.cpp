// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/css_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using wf::support::css::font_family_list;
using wf::support::css::string_literal;

// Checks CSS string literals and font family lists against tables of exact output. The space after
// an escape such as \22 ends its hex digits; without it, the b in a"b would be read as one more
// digit.
TEST(CssStringLiteral, QuotesAndEscapesWhatCouldEndIt) {
  const struct {
    std::string text, literal;
  } cases[] = {
      {"", "\"\""},
      {"DejaVu Sans", "\"DejaVu Sans\""},
      {"Noto Sans CJK JP", "\"Noto Sans CJK JP\""},
      {"a\"b", "\"a\\22 b\""},
      {"a\\b", "\"a\\5c b\""},
      {"x\n}\n:root{color:red", "\"x\\a }\\a :root{color:red\""},
      {std::string("nul\0end", 7), "\"nul\\0 end\""},
      {"tab\there", "\"tab\\9 here\""},
      {"del\x7f", "\"del\\7f \""},
      {"Schrift für Ämter", "\"Schrift für Ämter\""},  // UTF-8 stays as it is
      {"'single'", "\"'single'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_literal(c.text), c.literal) << c.text;
}

// Names are split at commas and trimmed, and empty ones dropped, so " , " leaves just the
// fallback. The fallback stays unquoted because CSS would take a quoted sans-serif as a font's
// name, not the generic family.
TEST(CssFontFamilyList, EachNameQuotedThenTheFallback) {
  const struct {
    std::string families, value;
  } cases[] = {
      {"Cantarell", "\"Cantarell\", sans-serif"},
      {"Noto Sans, DejaVu Sans", "\"Noto Sans\", \"DejaVu Sans\", sans-serif"},
      {"  Ubuntu  ,, ,\tSans ", "\"Ubuntu\", \"Sans\", sans-serif"},
      {"", "sans-serif"},
      {" , ", "sans-serif"},
      {"Evil\"; } body { display:none", "\"Evil\\22 ; } body { display:none\", sans-serif"},
  };
  for (const auto& c : cases) EXPECT_EQ(font_family_list(c.families), c.value) << c.families;
  EXPECT_EQ(font_family_list("Mono", "monospace"), "\"Mono\", monospace");
}

}  // namespace
