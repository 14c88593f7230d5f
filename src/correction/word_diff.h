// Word diff of an original text and its corrected form: longest-match (Ratcliff/Obershelp) over
// words, with popular words of a long corrected text unable to seed a match.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace wf::word_diff {

struct Opcode {
  std::string tag;  // "equal", "replace", "delete", "insert"
  int i1 = 0, i2 = 0, j1 = 0, j2 = 0;
  bool operator==(const Opcode&) const = default;
};

std::vector<Opcode> word_diff(std::string_view original, std::string_view corrected);
// The number of opcodes that are not "equal".
int count_changes(std::string_view original, std::string_view corrected);
// The HTML fragment with spans of class "removed" and "added".
std::string _render_diff_html(std::string_view original, std::string_view corrected);

}  // namespace wf::word_diff
