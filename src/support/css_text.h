// SPDX-License-Identifier: GPL-3.0-or-later
// Text written into style sheets: CSS string literals and font-family lists.
#pragma once
#include <string>
#include <string_view>

namespace wf::support::css {

// The text as a double-quoted CSS string that reads back as that text: a quote, a backslash and every
// control character are written as hexadecimal escapes ("\22 ", "\5c ", "\a "), so no value can end
// the string, the declaration or the rule it is placed in. (A NUL, which CSS cannot hold, reads back
// as U+FFFD.)
std::string string_literal(std::string_view text);

// A font-family value for a comma-separated list of family names (as a desktop's font setting
// gives them): each name trimmed and quoted, empty ones dropped, the generic `fallback` last.
std::string font_family_list(std::string_view families, std::string_view fallback = "sans-serif");

}  // namespace wf::support::css
