// SPDX-License-Identifier: GPL-3.0-or-later
// CSS strings and font-family lists: a literal is one quoted string with no quote, backslash or
// control character of its own, and reading its escapes back gives the text (a NUL as U+FFFD); a
// family list is such literals joined by ", " and ending in the fallback.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/css_text.h"

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The text of the literal starting at `at` (its opening quote), reading "\HEX " escapes as CSS does;
// `at` ends after the closing quote. Fails the run on anything a literal must not hold.
std::string read_literal(const std::string& css, std::size_t& at) {
  FUZZ_CHECK(at < css.size() && css[at] == '"');
  std::string out;
  for (++at; at < css.size();) {
    const char c = css[at];
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    if (c == '"') {
      ++at;
      return out;
    }
    if (c != '\\') {
      out += c;
      ++at;
      continue;
    }
    std::size_t end = at + 1;
    while (end < css.size() && is_hex(css[end])) ++end;
    FUZZ_CHECK(end > at + 1 && end - at - 1 <= 2 && end < css.size() && css[end] == ' ');
    const auto code = std::stoul(css.substr(at + 1, end - at - 1), nullptr, 16);
    out += code == 0 ? std::string("\xef\xbf\xbd") : std::string(1, static_cast<char>(code));
    at = end + 1;
  }
  FUZZ_CHECK(false);  // no closing quote
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = wf::fuzz::as_text(data, size);

  const std::string literal = wf::support::css::string_literal(text);
  std::size_t at = 0;
  std::string back = read_literal(literal, at);
  FUZZ_CHECK(at == literal.size());
  std::string expected;
  for (char c : text) expected += c == '\0' ? std::string("\xef\xbf\xbd") : std::string(1, c);
  FUZZ_CHECK(back == expected);

  const std::string list = wf::support::css::font_family_list(text);
  at = 0;
  while (at < list.size() && list[at] == '"') {
    FUZZ_CHECK(!read_literal(list, at).empty());
    FUZZ_CHECK(list.compare(at, 2, ", ") == 0);
    at += 2;
  }
  FUZZ_CHECK(list.substr(at) == "sans-serif");
  return 0;
}
