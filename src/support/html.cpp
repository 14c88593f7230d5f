// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/html.h"

namespace wf::support::html {

// Escapes in a single pass, so an ampersand that belongs to a replacement is never read again. The
// text must not view out itself, because growing out may move the bytes being read.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
}

std::string escape(std::string_view text) {
  std::string out;
  // Room for the unescaped length only; replacements make out grow further.
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace wf::support::html
