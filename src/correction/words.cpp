// SPDX-License-Identifier: GPL-3.0-or-later
#include "correction/words.h"

#include "text/text.h"

namespace wf::words {

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size() / 6 + 1);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t sp;
    while (i < n && (sp = text::space_at(text, i)) > 0) i += sp;
    if (i == n) break;
    const std::size_t start = i;
    // Only the bytes that can start a white-space character need a closer look; the bytes of any
    // other character, valid or not, belong to the word.
    while (i < n && (!text::may_start_space(text[i]) || text::space_at(text, i) == 0)) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::size_t count(std::string_view text) {
  std::size_t words = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t sp;
    while (i < n && (sp = text::space_at(text, i)) > 0) i += sp;
    if (i == n) break;
    ++words;
    while (i < n && text::space_at(text, i) == 0) ++i;
  }
  return words;
}

std::string_view strip_punctuation(std::string_view word) {
  std::size_t begin = 0;
  while (begin < word.size()) {
    const text::CodePoint c = text::decode_utf8(word, begin);
    if (!text::is_punctuation(c.value)) break;
    begin += c.length;
  }
  std::size_t end = word.size();
  while (end > begin) {
    // Back to the byte that starts the last character (at most four bytes long).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80)
      --start;
    const text::CodePoint c = text::decode_utf8(word, start);
    if (start + c.length != end || !text::is_punctuation(c.value)) break;
    end = start;
  }
  return word.substr(begin, end - begin);
}

std::string comparable(std::string_view word) {
  return text::lower_case(strip_punctuation(word));
}

}  // namespace wf::words
