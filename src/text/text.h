// SPDX-License-Identifier: GPL-3.0-or-later
// Text as the app and the local backend both read it: UTF-8 decoding (shortest forms only, no
// surrogates, nothing above U+10FFFF), white space, the punctuation that stands around a word, trimming
// and lower case. White space is exactly U+0009-U+000D, U+001C-U+001F, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. A byte that does not start a
// valid sequence decodes as one character of its own that is neither white space nor punctuation.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace wf::text {

// The code point of a byte that starts no valid UTF-8 sequence.
constexpr char32_t INVALID_CODE_POINT = 0xFFFFFFFF;

struct CodePoint {
  char32_t value;      // INVALID_CODE_POINT for a malformed, overlong or surrogate sequence
  std::size_t length;  // bytes taken: one for a byte that starts no valid sequence
};

// The character that starts at byte i (i < s.size()).
CodePoint decode_utf8(std::string_view s, std::size_t i);
// The character that starts at byte i; i moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i);
// Appends the code point as UTF-8 (one to four bytes; a surrogate or a value above U+10FFFF is not
// checked for).
void append_utf8(std::string& out, char32_t cp);

bool is_space(char32_t c);
// The length of the white-space character at byte i, or 0 when the character there is not white
// space. A byte that continues a multi-byte character never starts white space, so any byte position
// may be asked.
std::size_t space_at(std::string_view s, std::size_t i);
// True when the byte can start a white-space character (the fast path of a scan for words).
bool may_start_space(char byte);

// Punctuation that ends or starts a word without being part of it: ASCII punctuation, quotation
// marks, dashes, the ellipsis and the inverted marks.
bool is_punctuation(char32_t c);

// The text without white space at either end.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// The simple Unicode lower-case mapping of one character (itself when it has none).
char32_t to_lower(char32_t c);
// The text with every character in its simple Unicode lower case; bytes that are not valid UTF-8
// stay as they are.
std::string lower_case(std::string_view text);

}  // namespace wf::text
