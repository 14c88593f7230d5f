// SPDX-License-Identifier: GPL-3.0-or-later
// JSON taken from outside (files on disk, answers of servers, request bodies): how deep its arrays
// and objects may nest. Copying, comparing and writing a parsed value recurse once per level, so a
// document nested a hundred thousand levels deep would overflow the stack; deeper than MAX_DEPTH
// counts as invalid input wherever such JSON is read.
#pragma once
#include <cstddef>
#include <string_view>

namespace wf::support::json_input {

inline constexpr std::size_t MAX_DEPTH = 32;

// True when no array or object of the text lies more than max_depth levels deep ("[]" is one level,
// "[[1]]" two). Brackets inside strings do not count. For text that is not JSON the answer means
// nothing, but the parser refuses such text anyway.
inline bool nests_within(std::string_view text, std::size_t max_depth = MAX_DEPTH) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// Json::parse without exceptions: the value, or a discarded value when the text is not JSON or nests
// deeper than MAX_DEPTH.
template <class Json>
Json parse_or_discarded(std::string_view text) {
  if (!nests_within(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace wf::support::json_input
