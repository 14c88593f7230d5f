// SPDX-License-Identifier: GPL-3.0-or-later
// The word diff and its HTML. Input: the original, a NUL byte, the corrected text (the same split as
// bench/compare-difflib --corpus uses to compare these inputs with difflib). The opcodes cover both
// word lists in order and alternate between equal and not; both searches agree; the HTML read back
// gives the original's words without the added spans and the corrected words without the removed ones.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "correction/word_diff.h"
#include "correction/words.h"
#include "fuzz/fuzz_support.h"

namespace wd = wf::word_diff;

namespace {

std::string unescape(std::string_view s) {
  constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x27;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& [e, c] : entities) {
        if (s.substr(i).starts_with(e)) {
          out += c;
          i += e.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

// The words of the HTML, each with the class of its span ("" outside any span).
std::vector<std::pair<std::string, std::string>> read_html(std::string_view html) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string cls;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.emplace_back(cls, unescape(word));
    word.clear();
  };
  for (std::size_t i = 0; i < html.size();) {
    if (html.substr(i).starts_with("<span class=\"")) {
      flush();
      const auto end = html.find("\">", i);
      FUZZ_CHECK(end != std::string_view::npos);
      cls = std::string(html.substr(i + 13, end - i - 13));
      i = end + 2;
    } else if (html.substr(i).starts_with("</span>")) {
      flush();
      cls.clear();
      i += 7;
    } else if (html[i] == ' ') {
      flush();
      ++i;
    } else {
      FUZZ_CHECK(html[i] != '<');
      word += html[i++];
    }
  }
  flush();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = wf::fuzz::as_text(data, size);
  const auto nul = input.find('\0');
  const std::string_view original = input.substr(0, nul);
  const std::string_view corrected =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  const auto a = wf::words::split(original);
  const auto b = wf::words::split(corrected);

  const auto ops = wd::word_diff(original, corrected);
  int i = 0, j = 0, changes = 0;
  std::optional<wd::Tag> last;
  for (const auto& op : ops) {
    FUZZ_CHECK(op.i1 == i && op.j1 == j);
    FUZZ_CHECK((op.tag == wd::Tag::equal) != (last == wd::Tag::equal) || !last);
    if (op.tag == wd::Tag::equal) {
      FUZZ_CHECK(op.i2 > op.i1 && op.i2 - op.i1 == op.j2 - op.j1);
      for (int k = 0; k < op.i2 - op.i1; ++k) FUZZ_CHECK(a[op.i1 + k] == b[op.j1 + k]);
    } else if (op.tag == wd::Tag::replace) {
      FUZZ_CHECK(op.i1 < op.i2 && op.j1 < op.j2);
    } else if (op.tag == wd::Tag::erase) {
      FUZZ_CHECK(op.i1 < op.i2 && op.j1 == op.j2);
    } else {
      FUZZ_CHECK(op.tag == wd::Tag::insert && op.i1 == op.i2 && op.j1 < op.j2);
    }
    // Two changes in a row would be one: "delete" then "insert" is a "replace".
    FUZZ_CHECK(!(last == wd::Tag::erase && op.tag == wd::Tag::insert) &&
               !(last == wd::Tag::insert && op.tag == wd::Tag::erase));
    if (op.tag != wd::Tag::equal) ++changes;
    i = op.i2;
    j = op.j2;
    last = op.tag;
  }
  FUZZ_CHECK(i == static_cast<int>(a.size()) && j == static_cast<int>(b.size()));
  FUZZ_CHECK(wd::count_changes(original, corrected) == changes);

  // The search that counts run lengths row by row gives the same opcodes.
  wd::_set_pair_limit(0);
  const auto slow = wd::word_diff(original, corrected);
  wd::_set_pair_limit(std::size_t{1} << 22);
  FUZZ_CHECK(slow == ops);

  std::vector<std::string> kept_original, kept_corrected;
  for (const auto& [cls, word] : read_html(wd::_render_diff_html(original, corrected))) {
    FUZZ_CHECK(cls.empty() || cls == "removed" || cls == "added");
    if (cls != "added") kept_original.push_back(word);
    if (cls != "removed") kept_corrected.push_back(word);
  }
  FUZZ_CHECK(std::equal(kept_original.begin(), kept_original.end(), a.begin(), a.end()));
  FUZZ_CHECK(std::equal(kept_corrected.begin(), kept_corrected.end(), b.begin(), b.end()));
  return 0;
}
