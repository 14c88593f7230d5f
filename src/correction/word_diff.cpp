// SPDX-License-Identifier: GPL-3.0-or-later
#include "correction/word_diff.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "correction/words.h"
#include "support/html.h"

namespace wf::word_diff {
namespace {

struct Block {
  int i, j, size;
};

std::atomic<std::size_t> g_pair_limit{std::size_t{1} << 22};

// Gives each distinct word of the corrected text a small id, in order of first occurrence: an
// open-addressing table over views into the text.
class WordIds {
 public:
  explicit WordIds(std::size_t words) {
    std::size_t cap = 16;
    while (cap < words * 2) cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, -1);
    hashes_.reserve(words);
    words_.reserve(words);
  }
  // The id of the word, a new one when it is not there yet.
  int intern(std::string_view w) {
    const std::uint64_t h = hash(w);
    for (std::size_t k = h & mask_;; k = (k + 1) & mask_) {
      const int id = slots_[k];
      if (id < 0) {
        slots_[k] = static_cast<int>(words_.size());
        hashes_.push_back(h);
        words_.push_back(w);
        return slots_[k];
      }
      if (hashes_[id] == h && words_[id] == w) return id;
    }
  }
  // The id of the word, or -1 when it is not there.
  int find(std::string_view w) const {
    const std::uint64_t h = hash(w);
    for (std::size_t k = h & mask_;; k = (k + 1) & mask_) {
      const int id = slots_[k];
      if (id < 0) return -1;
      if (hashes_[id] == h && words_[id] == w) return id;
    }
  }
  int size() const { return static_cast<int>(words_.size()); }

 private:
  static std::uint64_t hash(std::string_view w) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a, then a final mix for the low bits
    for (unsigned char c : w) h = (h ^ c) * 0x100000001b3ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
  }
  std::size_t mask_;
  std::vector<int> slots_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::string_view> words_;
};

// The longest-match search over the two word lists, held as small integers: equal words get equal
// ids. Words of the original that never occur in the corrected text get ids of their own above those
// of the corrected text, so they equal nothing in it.
//
// Every pair (r, j) with a[r] = b[j] and b[j] in the index is a possible end of a run. The length of
// the run of indexed pairs ending there, counted back to the first pair outside any window, is fixed
// by the two texts alone; inside a window it is cut to min(that length, r - alo + 1, j - blo + 1),
// which is exactly what the one-pass search over that window would count. These lengths are
// computed once per comparison, so each window's search is a plain scan, and a row of a whose longest
// run cannot beat the best so far is skipped whole. When the pairs would take too much memory, the
// search counts run lengths row by row instead; both give the same matches.
class Matcher {
 public:
  Matcher(const std::vector<std::string_view>& a_words, const std::vector<std::string_view>& b_words) {
    la_ = static_cast<int>(a_words.size());
    lb_ = static_cast<int>(b_words.size());

    WordIds ids(b_words.size());
    b_.reserve(b_words.size());
    for (const auto w : b_words) b_.push_back(ids.intern(w));
    b_id_count_ = ids.size();
    a_.reserve(a_words.size());
    int next_foreign = b_id_count_;
    for (const auto w : a_words) {
      const int id = ids.find(w);
      a_.push_back(id >= 0 ? id : next_foreign++);
    }

    // Index of b: for each id of b, its positions in ascending order, packed into one array.
    std::vector<int> counts(b_id_count_ + 1, 0);
    for (int id : b_) ++counts[id + 1];
    // Popular words of a long corrected text seed no match: they get empty position lists.
    if (lb_ >= 200) {
      const int bound = lb_ / 100 + 1;
      for (int id = 0; id < b_id_count_; ++id) {
        if (counts[id + 1] > bound) counts[id + 1] = 0;
      }
    }
    start_.assign(b_id_count_ + 1, 0);
    for (int id = 0; id < b_id_count_; ++id) start_[id + 1] = start_[id] + counts[id + 1];
    positions_.resize(start_[b_id_count_]);
    std::vector<int> fill(start_.begin(), start_.end() - 1);
    for (int j = 0; j < lb_; ++j) {
      const int id = b_[j];
      if (start_[id + 1] > start_[id]) positions_[fill[id]++] = j;
    }

    std::size_t pairs = 0;
    for (int id : a_) pairs += static_cast<std::size_t>(row_end(id) - row_begin(id));
    precomputed_ = pairs <= g_pair_limit.load(std::memory_order_relaxed);
    if (precomputed_) {
      precompute(pairs);
    } else {
      // Run lengths by j for the previous and the current row of a; index j + 1 holds j.
      prev_.assign(lb_ + 1, 0);
      cur_.assign(lb_ + 1, 0);
    }
  }

  int la() const { return la_; }
  int lb() const { return lb_; }

  Block longest_match(int alo, int ahi, int blo, int bhi) {
    Block best{alo, blo, 0};
    if (precomputed_) {
      scan_precomputed(alo, ahi, blo, bhi, best);
    } else {
      scan_rows(alo, ahi, blo, bhi, best);
    }
    while (best.i > alo && best.j > blo && a_[best.i - 1] == b_[best.j - 1]) {
      --best.i;
      --best.j;
      ++best.size;
    }
    while (best.i + best.size < ahi && best.j + best.size < bhi &&
           a_[best.i + best.size] == b_[best.j + best.size])
      ++best.size;
    return best;
  }

  std::vector<Block> matching_blocks() {
    struct Window {
      int alo, ahi, blo, bhi;
    };
    std::vector<Window> pending{{0, la_, 0, lb_}};
    std::vector<Block> found;
    while (!pending.empty()) {
      const Window w = pending.back();
      pending.pop_back();
      const Block m = longest_match(w.alo, w.ahi, w.blo, w.bhi);
      if (m.size == 0) continue;
      found.push_back(m);
      if (w.alo < m.i && w.blo < m.j) pending.push_back({w.alo, m.i, w.blo, m.j});
      if (m.i + m.size < w.ahi && m.j + m.size < w.bhi)
        pending.push_back({m.i + m.size, w.ahi, m.j + m.size, w.bhi});
    }
    std::sort(found.begin(), found.end(),
              [](const Block& x, const Block& y) { return x.i != y.i ? x.i < y.i : x.j < y.j; });

    std::vector<Block> merged;
    Block current{0, 0, 0};
    for (const Block& b : found) {
      if (current.i + current.size == b.i && current.j + current.size == b.j) {
        current.size += b.size;
      } else {
        if (current.size > 0) merged.push_back(current);
        current = b;
      }
    }
    if (current.size > 0) merged.push_back(current);
    merged.push_back({la_, lb_, 0});
    return merged;
  }

 private:
  // The indexed positions in b of the word with this id (none for a word foreign to b).
  const int* row_begin(int id) const { return positions_.data() + (id < b_id_count_ ? start_[id] : 0); }
  const int* row_end(int id) const { return positions_.data() + (id < b_id_count_ ? start_[id + 1] : 0); }

  void precompute(std::size_t pairs) {
    run_.resize(pairs);
    row_start_.resize(la_ + 1);
    row_max_.assign(la_, 0);
    // row_of[j] is the last row with a pair at j, and length[j] the run ending at that pair. Each
    // row's positions go in descending order, so the entry at j - 1 is still the previous row's.
    std::vector<int> row_of(lb_, -2), length(lb_, 0);
    std::size_t at = 0;
    for (int r = 0; r < la_; ++r) {
      row_start_[r] = at;
      const int* const first = row_begin(a_[r]);
      const int* const end = row_end(a_[r]);
      int best = 0;
      // Counted by index: an empty row may have no storage behind it, and no pointer may step
      // before its start.
      const std::size_t size = static_cast<std::size_t>(end - first);
      for (std::size_t k = size; k-- > 0;) {
        const int j = first[k];
        const int len = (j > 0 && row_of[j - 1] == r - 1) ? length[j - 1] + 1 : 1;
        row_of[j] = r;
        length[j] = len;
        run_[at + k] = len;
        best = std::max(best, len);
      }
      at += size;
      row_max_[r] = best;
    }
    row_start_[la_] = at;
  }

  void scan_precomputed(int alo, int ahi, int blo, int bhi, Block& best) const {
    for (int r = alo; r < ahi; ++r) {
      // No run in this row is longer than the row's longest, nor than the rows it can reach back to.
      if (row_max_[r] <= best.size || r - alo + 1 <= best.size) continue;
      const int* const first = row_begin(a_[r]);
      const int* const end = row_end(a_[r]);
      const int* const runs = run_.data() + row_start_[r];  // runs[k] belongs to first[k]
      for (const int* p = std::lower_bound(first, end, blo); p < end; ++p) {
        const int j = *p;
        if (j >= bhi) break;
        const int len = std::min({runs[p - first], r - alo + 1, j - blo + 1});
        if (len > best.size) best = {r - len + 1, j - len + 1, len};
      }
    }
  }

  void scan_rows(int alo, int ahi, int blo, int bhi, Block& best) {
    std::vector<int> prev_touched, cur_touched;
    for (int r = alo; r < ahi; ++r) {
      cur_touched.clear();
      const int* const end = row_end(a_[r]);
      for (const int* p = std::lower_bound(row_begin(a_[r]), end, blo); p < end; ++p) {
        const int j = *p;
        if (j >= bhi) break;
        const int len = prev_[j] + 1;  // prev_[j] is the run ending at (r - 1, j - 1)
        cur_[j + 1] = len;
        cur_touched.push_back(j + 1);
        if (len > best.size) best = {r - len + 1, j - len + 1, len};
      }
      for (int k : prev_touched) prev_[k] = 0;
      std::swap(prev_, cur_);
      std::swap(prev_touched, cur_touched);
    }
    for (int k : prev_touched) prev_[k] = 0;
  }

  int la_ = 0, lb_ = 0, b_id_count_ = 0;
  std::vector<int> a_, b_;
  std::vector<int> start_, positions_;
  std::vector<int> prev_, cur_;
  bool precomputed_ = false;
  std::vector<int> run_;                // run length of each indexed pair, row by row
  std::vector<std::size_t> row_start_;  // where each row's pairs begin in run_
  std::vector<int> row_max_;            // the longest run of each row
};

void append_words(std::string& out, const std::vector<std::string_view>& words, int from, int to) {
  for (int k = from; k < to; ++k) {
    if (k > from) out += ' ';
    support::html::append_escaped(out, words[k]);
  }
}

void append_span(std::string& out, const char* cls, const std::vector<std::string_view>& words, int from,
                 int to) {
  if (from >= to) return;
  out += "<span class=\"";
  out += cls;
  out += "\">";
  append_words(out, words, from, to);
  out += "</span> ";
}

}  // namespace

void _set_pair_limit(std::size_t pairs) {
  g_pair_limit.store(pairs, std::memory_order_relaxed);
}

namespace {

std::vector<Opcode> matched_opcodes(const std::vector<std::string_view>& a,
                                    const std::vector<std::string_view>& b) {
  Matcher m(a, b);
  std::vector<Opcode> out;
  int i = 0, j = 0;
  for (const Block& b : m.matching_blocks()) {
    if (i < b.i && j < b.j) {
      out.push_back({Tag::replace, i, b.i, j, b.j});
    } else if (i < b.i) {
      out.push_back({Tag::erase, i, b.i, j, b.j});
    } else if (j < b.j) {
      out.push_back({Tag::insert, i, b.i, j, b.j});
    }
    i = b.i + b.size;
    j = b.j + b.size;
    if (b.size > 0) out.push_back({Tag::equal, b.i, i, b.j, j});
  }
  return out;
}

// A corrected text far longer than the original is compared only up to its first
// compared_words(a.size()) words, so the work stays bounded by the original's length; the words
// beyond are added text after the last opcode.
std::vector<Opcode> opcodes(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const std::size_t limit = compared_words(a.size());
  if (b.size() <= limit) return matched_opcodes(a, b);
  const std::vector<std::string_view> head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(limit));
  std::vector<Opcode> out = matched_opcodes(a, head);
  const int lb = static_cast<int>(b.size());
  Opcode& last = out.back();  // there is one: the head is not empty
  if (last.tag == Tag::equal) {
    out.push_back({Tag::insert, last.i2, last.i2, last.j2, lb});
  } else {
    if (last.tag == Tag::erase) last.tag = Tag::replace;
    last.j2 = lb;
  }
  return out;
}

}  // namespace

std::size_t compared_words(std::size_t original_words) {
  return LONG_ANSWER_FACTOR * original_words + LONG_ANSWER_SLACK;
}

std::vector<Opcode> word_diff(std::string_view original, std::string_view corrected) {
  return opcodes(words::split(original), words::split(corrected));
}

std::string_view tag_name(Tag tag) {
  switch (tag) {
    case Tag::equal:
      return "equal";
    case Tag::replace:
      return "replace";
    case Tag::erase:
      return "delete";
    case Tag::insert:
      return "insert";
  }
  return "equal";
}

int count_changes(const std::vector<Opcode>& opcodes) {
  return static_cast<int>(
      std::count_if(opcodes.begin(), opcodes.end(), [](const Opcode& o) { return o.tag != Tag::equal; }));
}

int count_changes(std::string_view original, std::string_view corrected) {
  return count_changes(word_diff(original, corrected));
}

int Correction::changes() const {
  return count_changes(opcodes);
}

Correction diffed(std::string original, std::string corrected) {
  std::vector<Opcode> ops = word_diff(original, corrected);
  return {std::move(original), std::move(corrected), std::move(ops)};
}

std::string _render_diff_html(std::string_view original, std::string_view corrected) {
  const auto a = words::split(original);
  const auto b = words::split(corrected);
  std::string out;
  out.reserve(original.size() + corrected.size() + 64);
  for (const Opcode& op : opcodes(a, b)) {
    if (op.tag == Tag::equal) {
      append_words(out, b, op.j1, op.j2);
      out += ' ';
    } else {
      // "replace" writes both spans, "delete" only the removed one, "insert" only the added one.
      append_span(out, "removed", a, op.i1, op.i2);
      append_span(out, "added", b, op.j1, op.j2);
    }
  }
  return out;
}

}  // namespace wf::word_diff
