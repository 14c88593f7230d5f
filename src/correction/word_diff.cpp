#include "correction/word_diff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "correction/words.h"

namespace wf::word_diff {
namespace {

struct Block {
  int i, j, size;
};

// The two word lists as small integers: equal words get equal ids. Words of the original that never
// occur in the corrected text get ids of their own above those of the corrected text, so they equal
// nothing in it.
class Matcher {
 public:
  Matcher(std::string_view original, std::string_view corrected) {
    const auto a_words = words::split(original);
    const auto b_words = words::split(corrected);
    la_ = static_cast<int>(a_words.size());
    lb_ = static_cast<int>(b_words.size());

    std::unordered_map<std::string_view, int> ids;
    ids.reserve(b_words.size() * 2 + 1);
    b_.reserve(b_words.size());
    for (const auto w : b_words) b_.push_back(ids.try_emplace(w, static_cast<int>(ids.size())).first->second);
    const int b_ids = static_cast<int>(ids.size());
    a_.reserve(a_words.size());
    int next_foreign = b_ids;
    for (const auto w : a_words) {
      auto it = ids.find(w);
      a_.push_back(it != ids.end() ? it->second : next_foreign++);
    }

    // Index of b: for each id of b, its positions in ascending order, packed into one array.
    std::vector<int> counts(b_ids + 1, 0);
    for (int id : b_) ++counts[id + 1];
    // Popular words of a long corrected text seed no match: they get empty position lists.
    if (lb_ >= 200) {
      const int bound = lb_ / 100 + 1;
      for (int id = 0; id < b_ids; ++id) {
        if (counts[id + 1] > bound) counts[id + 1] = 0;
      }
    }
    start_.assign(b_ids + 1, 0);
    for (int id = 0; id < b_ids; ++id) start_[id + 1] = start_[id] + counts[id + 1];
    positions_.resize(start_[b_ids]);
    std::vector<int> fill(start_.begin(), start_.end() - 1);
    for (int j = 0; j < lb_; ++j) {
      const int id = b_[j];
      if (start_[id + 1] > start_[id]) positions_[fill[id]++] = j;
    }
    b_id_count_ = b_ids;

    // Run lengths by j for the previous and the current row of a; index 0 stands for j = -1.
    prev_.assign(lb_ + 1, 0);
    cur_.assign(lb_ + 1, 0);
  }

  int la() const { return la_; }
  int lb() const { return lb_; }

  Block longest_match(int alo, int ahi, int blo, int bhi) {
    int best_i = alo, best_j = blo, best = 0;
    for (int r = alo; r < ahi; ++r) {
      cur_touched_.clear();
      const int id = a_[r];
      if (id < b_id_count_) {
        for (int p = start_[id], end = start_[id + 1]; p < end; ++p) {
          const int j = positions_[p];
          if (j < blo) continue;
          if (j >= bhi) break;
          const int len = prev_[j] + 1;  // prev_[j] is the run ending at (r-1, j-1)
          cur_[j + 1] = len;
          cur_touched_.push_back(j + 1);
          if (len > best) {
            best_i = r - len + 1;
            best_j = j - len + 1;
            best = len;
          }
        }
      }
      for (int k : prev_touched_) prev_[k] = 0;
      std::swap(prev_, cur_);
      std::swap(prev_touched_, cur_touched_);
    }
    for (int k : prev_touched_) prev_[k] = 0;
    prev_touched_.clear();

    while (best_i > alo && best_j > blo && a_[best_i - 1] == b_[best_j - 1]) {
      --best_i;
      --best_j;
      ++best;
    }
    while (best_i + best < ahi && best_j + best < bhi && a_[best_i + best] == b_[best_j + best]) ++best;
    return {best_i, best_j, best};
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
  int la_ = 0, lb_ = 0, b_id_count_ = 0;
  std::vector<int> a_, b_;
  std::vector<int> start_, positions_;
  std::vector<int> prev_, cur_;
  std::vector<int> prev_touched_, cur_touched_;
};

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void append_words(std::string& out, const std::vector<std::string_view>& words, int from, int to) {
  for (int k = from; k < to; ++k) {
    if (k > from) out += ' ';
    out += escape(words[k]);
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

std::vector<Opcode> word_diff(std::string_view original, std::string_view corrected) {
  Matcher m(original, corrected);
  std::vector<Opcode> out;
  int i = 0, j = 0;
  for (const Block& b : m.matching_blocks()) {
    if (i < b.i && j < b.j) {
      out.push_back({"replace", i, b.i, j, b.j});
    } else if (i < b.i) {
      out.push_back({"delete", i, b.i, j, b.j});
    } else if (j < b.j) {
      out.push_back({"insert", i, b.i, j, b.j});
    }
    i = b.i + b.size;
    j = b.j + b.size;
    if (b.size > 0) out.push_back({"equal", b.i, i, b.j, j});
  }
  return out;
}

int count_changes(std::string_view original, std::string_view corrected) {
  const auto ops = word_diff(original, corrected);
  return static_cast<int>(
      std::count_if(ops.begin(), ops.end(), [](const Opcode& o) { return o.tag != "equal"; }));
}

std::string _render_diff_html(std::string_view original, std::string_view corrected) {
  const auto a = words::split(original);
  const auto b = words::split(corrected);
  std::string out;
  for (const Opcode& op : word_diff(original, corrected)) {
    if (op.tag == "equal") {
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
