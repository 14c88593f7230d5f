// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/text.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace wf::text {
namespace {

// For each byte: 1 when it is an ASCII white-space character, 2 when it can start a non-ASCII one
// (every one starts with C2, E1, E2 or E3), 0 when it can start none.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0x09; b <= 0x0D; ++b) t[b] = 1;
  for (int b = 0x1C; b <= 0x20; ++b) t[b] = 1;
  // These bytes only may start white space; the whole character has to be decoded to know.
  t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = 2;
  return t;
}();

// The length of the white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // A white-space character is at most three bytes long: walk back over continuation bytes to the
  // byte that starts the last character.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    // Continuation bytes have the form 10xxxxxx and cannot start a character.
    if ((b & 0xC0) == 0x80) continue;
    // The character must end exactly at end. For C2 A0 followed by a stray 80, the walk reaches C2
    // with len 3, but the space there is 2 long, so the answer is 0.
    return space_at(s, start) == len ? len : 0;
  }
  return 0;
}

// Pairs of a character and its lower case, which must be sorted by the first member for the binary
// search in to_lower.
constexpr std::pair<char32_t, char32_t> kLowerCase[] = {
#include "text/lower_case_table.inc"
};

}  // namespace

// The first byte gives the length and the top bits, and each further byte adds six bits: E2 80 A6
// goes from 0x2 to 0x80 to 0x2026. Every failure takes one byte, so a scan moves on and can pick
// up a valid character right after the bad byte.
CodePoint decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte standing alone, or a byte from F8 up.
    return {INVALID_CODE_POINT, 1};
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > s.size()) return {INVALID_CODE_POINT, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {INVALID_CODE_POINT, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and should take one
  // byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {INVALID_CODE_POINT, 1};
  return {cp, len};
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const CodePoint c = decode_utf8(s, i);
  i += c.length;
  return c.value;
}

// The reverse of decode_utf8: 0x20AC is split into 2, 0x02 and 0x2C and written as E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Must agree with kByteClass: a character added here whose first byte has class 0 there would
// never be found by space_at.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t space_at(std::string_view s, std::size_t i) {
  switch (kByteClass[static_cast<unsigned char>(s[i])]) {
    case 0:
      return 0;
    case 1:
      return 1;
    // A malformed sequence decodes to INVALID_CODE_POINT, which is_space refuses, so it yields 0.
    default: {
      const CodePoint c = decode_utf8(s, i);
      return is_space(c.value) ? c.length : 0;
    }
  }
}

bool may_start_space(char byte) {
  return kByteClass[static_cast<unsigned char>(byte)] != 0;
}

// The ASCII ranges are everything printable except the space, digits and letters, so $, + and the
// underscore count too.
bool is_punctuation(char32_t c) {
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  switch (c) {
    case 0xA1:
    case 0xAB:
    case 0xBB:
    case 0xBF:  // ¡ « » ¿
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2015:  // dashes
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x201B:  // single quotation marks
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x201F:  // double quotation marks
    case 0x2026:
    case 0x2039:
    case 0x203A:  // … ‹ ›
      return true;
    default:
      return false;
  }
}

// The result views the caller's bytes and must not outlive them. Both loops step by whole
// characters, so no multi-byte character is cut.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t sp = space_at(text, begin);
    if (sp == 0) break;
    begin += sp;
  }
  std::size_t end = text.size();
  // For text that is all white space begin has reached the end already, and the result is empty.
  while (end > begin) {
    const std::size_t sp = space_before(text, end);
    if (sp == 0) break;
    end -= sp;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

char32_t to_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  // Below 0xC0 only A to Z have a lower case, so the table search is skipped.
  if (c < 0xC0) return c;
  const auto* end = std::end(kLowerCase);
  const auto* it = std::lower_bound(std::begin(kLowerCase), end, c,
                                    [](const auto& entry, char32_t v) { return entry.first < v; });
  // lower_bound gives the first entry not below c, which may belong to a later character.
  return it != end && it->first == c ? it->second : c;
}

std::string lower_case(std::string_view text) {
  std::string out;
  // An estimate only, since a lower-case letter may take more or fewer bytes than its capital.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode_utf8(text, i);
    if (c.value == INVALID_CODE_POINT) {
      // Copies the raw byte; append_utf8 would turn INVALID_CODE_POINT into four unrelated bytes.
      out += text[i];
    } else {
      append_utf8(out, to_lower(c.value));
    }
    i += c.length;
  }
  return out;
}

}  // namespace wf::text
