// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/css_text.h"

#include <cstdio>

namespace wf::support::css {

// Turns arbitrary text into CSS values, with font_family_list cutting and trimming a list of names
// and passing each one through string_literal, which escapes it byte by byte and leaves UTF-8
// sequences as they are.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) {
      char escape[8];
      // The space ends the escape: without it a newline before "b" would read as the single escape
      // \ab.
      std::snprintf(escape, sizeof escape, "\\%x ", u);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string font_family_list(std::string_view families, std::string_view fallback) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::string out;
  while (!families.empty()) {
    const std::size_t comma = families.find(',');
    std::string_view name = families.substr(0, comma);
    families = comma == std::string_view::npos ? std::string_view{} : families.substr(comma + 1);
    const std::size_t first = name.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    name = name.substr(first, name.find_last_not_of(kSpace) - first + 1);
    out += string_literal(name);
    out += ", ";
  }
  // Left unquoted, since a quoted generic name would mean a family of that name.
  out += fallback;
  return out;
}

}  // namespace wf::support::css
