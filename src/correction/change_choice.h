// SPDX-License-Identifier: GPL-3.0-or-later
// Taking some changes of a correction and refusing others. A change is one opcode of the word diff
// that is not equal; changes are numbered from 0 in the order of the diff.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "correction/word_diff.h"

namespace wf::change_choice {

// The text with the taken changes only, built from the diff's opcodes: equal runs and taken changes
// come from `corrected`, refused changes from `original`. The whitespace between two pieces is the
// original's when a refused change touches it, the corrected text's otherwise; the text's leading
// (trailing) whitespace follows its first (last) opcode the same way. With no change refused the
// result is exactly `corrected`, with every change refused exactly `original`. `refused[k]` refuses
// change k; changes beyond the vector's end are taken.
std::string compose(std::string_view original, std::string_view corrected,
                    const std::vector<word_diff::Opcode>& opcodes, const std::vector<bool>& refused);
// The same with the opcodes of word_diff(original, corrected).
std::string compose(std::string_view original, std::string_view corrected, const std::vector<bool>& refused);

// The correction without the changes whose original words are all kept by `keep` (a change that
// only adds words is never dropped), and how many changes were dropped. Its diff is worked out again
// only when a change was dropped.
struct Filtered {
  word_diff::Correction kept;
  int dropped = 0;
};
Filtered drop_changes_to(word_diff::Correction correction,
                         const std::function<bool(std::string_view word)>& keep);

}  // namespace wf::change_choice
