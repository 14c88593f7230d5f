// Words, trimming, blank texts and lower case. Whitespace is exactly U+0009-U+000D, U+001C-U+001F, U+0020,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000; a word is a
// maximal run of other characters. Texts are UTF-8; a byte that is not valid UTF-8 counts as a
// character that is not whitespace.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wf::words {

bool is_space(char32_t c);
// The words of a text, in order, as views into it.
std::vector<std::string_view> split(std::string_view text);
std::size_t count(std::string_view text);
// The text without whitespace at either end.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// The simple Unicode lower-case mapping of one character (itself when it has none).
char32_t to_lower(char32_t c);
// Appends the code point as UTF-8 (one to four bytes; a surrogate or a value above U+10FFFF is not
// checked for).
void append_utf8(std::string& out, char32_t cp);
// The text with every character in its simple Unicode lower case; bytes that are not valid UTF-8
// stay as they are.
std::string lower_case(std::string_view text);
// The word without the punctuation at either end (ASCII punctuation, quotation marks, dashes, the
// ellipsis and the inverted marks).
std::string_view strip_punctuation(std::string_view word);
// A word as lists of words compare it: without the punctuation at either end and in lower case.
// "Wrenfold's," and "WRENFOLD'S" compare equal.
std::string comparable(std::string_view word);

}  // namespace wf::words
