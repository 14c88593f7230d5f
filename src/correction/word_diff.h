// SPDX-License-Identifier: GPL-3.0-or-later
// Word diff of an original text and its corrected form: longest-match (Ratcliff/Obershelp) over
// words, with popular words of a long corrected text unable to seed a match.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wf::word_diff {

// What an opcode does to words [i1, i2) of the original to give words [j1, j2) of the corrected
// text: keeps them, puts others in their place, takes them out, or adds words where there were none.
enum class Tag { equal, replace, erase, insert };
// "equal", "replace", "delete" and "insert", the names diff listings give them.
std::string_view tag_name(Tag tag);

struct Opcode {
  Tag tag = Tag::equal;
  int i1 = 0, i2 = 0, j1 = 0, j2 = 0;
  bool operator==(const Opcode&) const = default;
};

// A correction and its word diff, worked out once from the answer to the paste: the text as the
// user selected it, the text that would replace it, and the opcodes between the two.
struct Correction {
  std::string original;
  std::string corrected;
  std::vector<Opcode> opcodes;
  // The number of opcodes that are not equal.
  int changes() const;
};
Correction diffed(std::string original, std::string corrected);

// A corrected text with more than compared_words(n) = 4 n + 10000 words, n being the original's, is
// compared only up to that many words; the rest is one run of added words at the end (an "insert",
// or part of the last "replace"). An answer far longer than the selection (a 10 MB answer to a
// 2000-word selection) thus costs no more than one of 18000 words.
inline constexpr std::size_t LONG_ANSWER_FACTOR = 4;
inline constexpr std::size_t LONG_ANSWER_SLACK = 10000;
std::size_t compared_words(std::size_t original_words);

std::vector<Opcode> word_diff(std::string_view original, std::string_view corrected);
// The number of opcodes that are not equal.
int count_changes(const std::vector<Opcode>& opcodes);
int count_changes(std::string_view original, std::string_view corrected);
// The HTML fragment with spans of class "removed" and "added".
std::string _render_diff_html(std::string_view original, std::string_view corrected);

// The diff keeps the run length of every pair of equal words in memory, up to this many pairs
// (default 4194304); beyond it a slower search with the same results is used. For tests.
void _set_pair_limit(std::size_t pairs);

}  // namespace wf::word_diff
