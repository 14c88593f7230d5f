// SPDX-License-Identifier: GPL-3.0-or-later
#include "correction/change_choice.h"

#include <cstddef>

#include "correction/words.h"
#include "text/text.h"

namespace wf::change_choice {
namespace {

// A text with its words, for the pieces between and around them.
class Spans {
 public:
  explicit Spans(std::string_view text) : text_(text), words_(words::split(text)) {}

  std::size_t size() const { return words_.size(); }
  std::string_view word(std::size_t i) const { return words_[i]; }

  // Words [i1, i2) with the whitespace between them, as the text has them.
  std::string_view range(int i1, int i2) const {
    if (i1 >= i2) return {};
    return text_.substr(begin(i1), end(i2 - 1) - begin(i1));
  }
  // The whitespace between word i-1 and word i (0 < i < size()).
  std::string_view gap(int i) const { return text_.substr(end(i - 1), begin(i) - end(i - 1)); }
  std::string_view leading() const { return words_.empty() ? text_ : text_.substr(0, begin(0)); }
  std::string_view trailing() const {
    return words_.empty() ? std::string_view{} : text_.substr(end(static_cast<int>(words_.size()) - 1));
  }

 private:
  std::size_t begin(int i) const { return static_cast<std::size_t>(words_[i].data() - text_.data()); }
  std::size_t end(int i) const { return begin(i) + words_[i].size(); }

  std::string_view text_;
  std::vector<std::string_view> words_;
};

}  // namespace

std::string compose(std::string_view original, std::string_view corrected,
                    const std::vector<word_diff::Opcode>& opcodes, const std::vector<bool>& refused) {
  // Which opcodes are refused changes.
  std::vector<bool> is_refused(opcodes.size(), false);
  int changes = 0, refused_count = 0;
  for (std::size_t k = 0; k < opcodes.size(); ++k) {
    if (opcodes[k].tag == word_diff::Tag::equal) continue;
    const auto n = static_cast<std::size_t>(changes++);
    if (n < refused.size() && refused[n]) {
      is_refused[k] = true;
      ++refused_count;
    }
  }
  if (refused_count == 0) return std::string(corrected);
  if (refused_count == changes) return std::string(original);

  const Spans a(original), b(corrected);
  std::string out(is_refused.front() ? a.leading() : b.leading());
  bool have_piece = false;
  bool previous_refused = false;  // the last piece written came from a refused change
  bool refused_between = false;   // a refused change without words lies after that piece
  for (std::size_t k = 0; k < opcodes.size(); ++k) {
    const auto& op = opcodes[k];
    const std::string_view piece = is_refused[k] ? a.range(op.i1, op.i2) : b.range(op.j1, op.j2);
    if (piece.empty()) {
      // A taken deletion, or a refused insertion: the pieces on either side meet at one gap.
      refused_between = refused_between || is_refused[k];
      continue;
    }
    if (have_piece) {
      // Two changes are never next to each other, so one side of this gap is an equal run, and the
      // text whose gap is taken has words on both sides of it.
      const bool original_gap = previous_refused || is_refused[k] || refused_between;
      out += original_gap ? a.gap(op.i1) : b.gap(op.j1);
    }
    out += piece;
    have_piece = true;
    previous_refused = is_refused[k];
    refused_between = false;
  }
  out += is_refused.back() ? a.trailing() : b.trailing();
  return out;
}

std::string compose(std::string_view original, std::string_view corrected, const std::vector<bool>& refused) {
  return compose(original, corrected, word_diff::word_diff(original, corrected), refused);
}

namespace {

std::size_t first_code_point_bytes(std::string_view w) {
  const auto b = static_cast<unsigned char>(w.front());
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : 4;
  return std::min(n, w.size());
}

// `corrected` is `original` with only its first letter made a capital ("siobhan" -> "Siobhan",
// "(aoife" -> "(Aoife"): a sentence capital, which a protected word takes like any other.
bool capitalised_only(std::string_view original, std::string_view corrected) {
  const std::string_view o = words::strip_punctuation(original);
  const std::string_view c = words::strip_punctuation(corrected);
  if (o.empty() || c.empty() || o == c) return false;
  if (original.substr(0, static_cast<std::size_t>(o.data() - original.data())) !=
          corrected.substr(0, static_cast<std::size_t>(c.data() - corrected.data())) ||
      original.substr(static_cast<std::size_t>(o.data() - original.data()) + o.size()) !=
          corrected.substr(static_cast<std::size_t>(c.data() - corrected.data()) + c.size()))
    return false;
  const std::size_t on = first_code_point_bytes(o), cn = first_code_point_bytes(c);
  if (o.substr(on) != c.substr(cn)) return false;
  const std::string_view of = o.substr(0, on), cf = c.substr(0, cn);
  return text::lower_case(cf) == of && text::lower_case(of) == of;
}

}  // namespace

Filtered drop_changes_to(word_diff::Correction correction,
                         const std::function<bool(std::string_view word)>& keep) {
  const std::string_view original = correction.original;
  const std::string_view corrected = correction.corrected;
  const Spans a(original);
  const Spans b(corrected);
  std::vector<bool> refused;
  int dropped = 0;
  for (const auto& op : correction.opcodes) {
    if (op.tag == word_diff::Tag::equal) continue;
    bool all_kept = op.i1 < op.i2;
    for (int i = op.i1; all_kept && i < op.i2; ++i) all_kept = keep(a.word(static_cast<std::size_t>(i)));
    // A protected word still takes a sentence capital.
    if (all_kept && op.i2 - op.i1 == op.j2 - op.j1) {
      bool capitals = true;
      for (int k = 0; capitals && k < op.i2 - op.i1; ++k)
        capitals = capitalised_only(a.word(static_cast<std::size_t>(op.i1 + k)),
                                    b.word(static_cast<std::size_t>(op.j1 + k)));
      if (capitals) all_kept = false;
    }
    refused.push_back(all_kept);
    if (all_kept) ++dropped;
  }
  if (dropped == 0) return {std::move(correction), 0};
  std::string kept = compose(original, corrected, correction.opcodes, refused);
  return {word_diff::diffed(std::move(correction.original), std::move(kept)), dropped};
}

}  // namespace wf::change_choice
