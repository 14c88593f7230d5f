// SPDX-License-Identifier: GPL-3.0-or-later
// Words: a word is a maximal run of characters that are not white space (text/text.h says which
// are); a byte that is not valid UTF-8 counts as a character that is not white space.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wf::words {

// The words of a text, in order, as views into it.
std::vector<std::string_view> split(std::string_view text);
std::size_t count(std::string_view text);
// The word without the punctuation at either end (text::is_punctuation).
std::string_view strip_punctuation(std::string_view word);
// A word as lists of words compare it: without the punctuation at either end and in lower case.
// "Wrenfold's," and "WRENFOLD'S" compare equal.
std::string comparable(std::string_view word);

}  // namespace wf::words
