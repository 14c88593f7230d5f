// SPDX-License-Identifier: GPL-3.0-or-later
// Escaping of text placed into HTML markup.
#pragma once
#include <string>
#include <string_view>

namespace wf::support::html {

// Appends the text with & < > " ' written as "&amp;", "&lt;", "&gt;", "&quot;" and "&#x27;" (the
// ampersand first, so nothing is escaped twice); every other character stays as it is.
void append_escaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);

}  // namespace wf::support::html
