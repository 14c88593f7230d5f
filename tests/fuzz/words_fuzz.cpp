// SPDX-License-Identifier: GPL-3.0-or-later
// The word split, count and trim: words are the maximal runs between whitespace, in order, as views
// into the text; the count agrees; trimming removes exactly the whitespace at either end.
#include <cstdint>
#include <string>

#include "correction/words.h"
#include "fuzz/fuzz_support.h"
#include "text/text.h"

namespace {

// The length of the whitespace character at i (by a plain decode), or 0.
std::size_t space_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
  if (len == 0 || i + len > s.size() || !wf::fuzz::valid_utf8(s.substr(i, len))) return 0;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : (b & 0x0F);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return wf::text::is_space(cp) ? len : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = wf::fuzz::as_text(data, size);

  // The reference split: character by character.
  std::vector<std::string_view> expected;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t sp = space_len(text, i);
    if (sp > 0) {
      if (start != std::string_view::npos) expected.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += sp;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    // A valid multi-byte character is one step; any other byte is a character of its own.
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = (lead & 0xE0) == 0xC0   ? 2
                            : (lead & 0xF0) == 0xE0 ? 3
                            : (lead & 0xF8) == 0xF0 ? 4
                                                    : 1;
    i += len > 1 && i + len <= text.size() && wf::fuzz::valid_utf8(text.substr(i, len)) ? len : 1;
  }
  if (start != std::string_view::npos) expected.push_back(text.substr(start));

  const auto words = wf::words::split(text);
  FUZZ_CHECK(words.size() == expected.size());
  for (std::size_t k = 0; k < words.size(); ++k) {
    FUZZ_CHECK(words[k].data() == expected[k].data() && words[k].size() == expected[k].size());
  }
  FUZZ_CHECK(wf::words::count(text) == words.size());

  const std::string_view trimmed = wf::text::trim(text);
  FUZZ_CHECK(wf::text::is_blank(text) == words.empty());
  if (words.empty()) {
    FUZZ_CHECK(trimmed.empty());
  } else {
    FUZZ_CHECK(trimmed.data() == words.front().data());
    FUZZ_CHECK(trimmed.data() + trimmed.size() == words.back().data() + words.back().size());
  }
  return 0;
}
