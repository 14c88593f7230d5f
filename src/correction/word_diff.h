// Word diff of an original text and its corrected form: longest-match (Ratcliff/Obershelp) over
// words, with popular words of a long corrected text unable to seed a match.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wf::word_diff {

struct Opcode {
  std::string tag;  // "equal", "replace", "delete", "insert"
  int i1 = 0, i2 = 0, j1 = 0, j2 = 0;
  bool operator==(const Opcode&) const = default;
};

// A corrected text with more than compared_words(n) = 4 n + 10000 words, n being the original's, is
// compared only up to that many words; the rest is one run of added words at the end (an "insert",
// or part of the last "replace"). An answer far longer than the selection (a 10 MB answer to a
// 2000-word selection) thus costs no more than one of 18000 words.
inline constexpr std::size_t LONG_ANSWER_FACTOR = 4;
inline constexpr std::size_t LONG_ANSWER_SLACK = 10000;
std::size_t compared_words(std::size_t original_words);

std::vector<Opcode> word_diff(std::string_view original, std::string_view corrected);
// The number of opcodes that are not "equal".
int count_changes(std::string_view original, std::string_view corrected);
// The HTML fragment with spans of class "removed" and "added".
std::string _render_diff_html(std::string_view original, std::string_view corrected);

// The diff keeps the run length of every pair of equal words in memory, up to this many pairs
// (default 4194304); beyond it a slower search with the same results is used. For tests.
void _set_pair_limit(std::size_t pairs);

}  // namespace wf::word_diff
