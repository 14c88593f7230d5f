// SPDX-License-Identifier: GPL-3.0-or-later
#include "lexicon.h"

#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace wf::local_backend {
namespace {

namespace fs = std::filesystem;

// Deletions are taken from the first letters only; longer words are told apart by edit_cost.
constexpr std::size_t kPrefix = 7;
constexpr std::size_t kMaxDeletes = 2;
// The most frequent words kept for each sound key.
constexpr std::size_t kSoundBucket = 48;
// Weight of one unit of spelling cost against one power of ten of frequency, for the first ranking.
constexpr float kCostWeight = 5.0f;
// SCOWL sizes: up to this one the lists hold words in common use; the next are rare or archaic.
constexpr int kCommonSize = 70;
constexpr int kRareSize = 80;
constexpr int kModelOnlySize = 90;  // the size given to words only the language model knows
// Rare words, and words only the language model knows, count as words when the model has seen them
// at least this often (log10 frequency).
constexpr float kSeenOften = -7.0f;
// A slip in the first letter costs this much more than elsewhere.
constexpr float kFirstLetter = 1.6f;
constexpr float kTransposition = 0.65f;
// How far below the best first-ranked match (in powers of ten) a candidate may start and still be
// kept: the words around it may still make it the better one.
constexpr float kRankingSlack = 3.0f;
// A match among the nearest words this close and this common ends the search.
constexpr float kNearEnough = 2.0f;
constexpr float kNearFrequency = -7.5f;

bool is_vowel(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

// Latin-1 letters with accents in UTF-8 (é, ï, ñ, ...) replaced by their plain letter.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string without_accents(const std::string& s) {
  static const char* plain = "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xC3 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0xBF) {
        out += plain[d - 0x80];
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The set of letters a to z in a spelling, as bits.
std::uint32_t letter_set(std::string_view s) {
  std::uint32_t m = 0;
  for (char c : s)
    if (c >= 'a' && c <= 'z') m |= 1u << (c - 'a');
  return m;
}

std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Hashes of every spelling reached by deleting up to `most` (at most two) letters from the first
// kPrefix ones, each with the number of letters deleted.
void deletion_hashes(std::string_view word, std::size_t most,
                     std::vector<std::pair<std::uint64_t, std::uint8_t>>& out) {
  static_assert(kMaxDeletes == 2);
  out.clear();
  const std::string_view p = word.substr(0, std::min(word.size(), kPrefix));
  const std::size_t n = p.size();
  char buf[kPrefix];
  auto add_without = [&](std::size_t skip1, std::size_t skip2, std::uint8_t deleted) {
    std::size_t len = 0;
    for (std::size_t k = 0; k < n; ++k)
      if (k != skip1 && k != skip2) buf[len++] = p[k];
    if (len > 0 || n == 0) out.emplace_back(fnv(std::string_view(buf, len)), deleted);
  };
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  add_without(none, none, 0);
  for (std::size_t i = 0; i < n && most >= 1; ++i) {
    if (n > 1) add_without(i, none, 1);
    for (std::size_t j = i + 1; j < n && n > 2 && most >= 2; ++j) add_without(i, j, 2);
  }
  std::sort(out.begin(), out.end());
  out.erase(
      std::unique(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first == y.first; }),
      out.end());
}

// Keys that lie next to each other on a QWERTY keyboard.
bool keyboard_neighbours(char a, char b) {
  static const std::array<const char*, 3> rows = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  auto pos = [](char c, int& r, int& col) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; rows[i][j]; ++j)
        if (rows[i][j] == c) {
          r = i;
          col = j;
          return true;
        }
    return false;
  };
  int ra, ca, rb, cb;
  if (!pos(a, ra, ca) || !pos(b, rb, cb)) return false;
  if (ra == rb) return std::abs(ca - cb) == 1;
  if (std::abs(ra - rb) != 1) return false;
  // The rows are offset: a key touches two keys of the row below.
  int lower_col = ra < rb ? cb : ca, upper_col = ra < rb ? ca : cb;
  return lower_col == upper_col || lower_col == upper_col - 1;
}

float substitution_uncached(char a, char b) {
  if (a == b) return 0.0f;
  const bool va = is_vowel(a) || a == 'y', vb = is_vowel(b) || b == 'y';
  if (va && vb) return 0.6f;
  auto pair = [a, b](char x, char y) { return (a == x && b == y) || (a == y && b == x); };
  if (pair('c', 'k') || pair('c', 's') || pair('k', 'q') || pair('s', 'z') || pair('f', 'v') ||
      pair('d', 't') || pair('b', 'p') || pair('g', 'j') || pair('m', 'n') || pair('c', 'q') ||
      pair('x', 'z'))
    return 0.7f;
  if (pair('b', 'd') || pair('p', 'q')) return 0.75f;
  if (keyboard_neighbours(a, b)) return 0.8f;
  return 1.0f;
}

// The substitution costs of all byte pairs, worked out once.
struct SubstitutionTable {
  std::array<std::array<float, 256>, 256> cost;
  SubstitutionTable() {
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b)
        cost[a][b] = substitution_uncached(static_cast<char>(a), static_cast<char>(b));
  }
};

// The cost of a letter that one spelling has and the other lacks, from its neighbours in the one
// that has it.
float lone_letter(std::string_view s, std::size_t i) {
  const char c = s[i];
  const char prev = i > 0 ? s[i - 1] : '\0', next = i + 1 < s.size() ? s[i + 1] : '\0';
  float cost = 1.0f;
  if (c == prev || c == next)
    cost = 0.45f;  // a double letter written single, or a single doubled
  else if (c == '\'')
    cost = 0.3f;
  else if (c == '-')
    cost = 0.4f;
  else if (c == 'h' && (prev == 'c' || prev == 's' || prev == 't' || prev == 'g' || prev == 'w' ||
                        prev == 'p' || prev == 'r'))
    cost = 0.55f;
  else if (c == 'g' && next == 'h')
    cost = 0.55f;
  else if (c == 'e' && i + 1 == s.size())
    cost = 0.5f;  // a silent final e
  else if (is_vowel(c) && (is_vowel(prev) || is_vowel(next)))
    cost = 0.6f;
  else if (is_vowel(c))
    cost = 0.85f;
  // The first letter is seldom the one that is wrong.
  return i == 0 ? cost * kFirstLetter : cost;
}

}  // namespace

namespace {

constexpr std::size_t kMaxLength = 64;

// The cost table of one written spelling, reused for every word it is compared with.
struct Written {
  std::string_view text;
  std::array<float, kMaxLength> lone{};
  explicit Written(std::string_view t) : text(t) {
    for (std::size_t i = 0; i < t.size() && i < kMaxLength; ++i) lone[i] = lone_letter(t, i);
  }
};

float edit_cost(const Written& w, std::string_view b, float limit) {
  const std::string_view a = w.text;
  if (a.size() >= kMaxLength || b.size() >= kMaxLength) return a == b ? 0.0f : 99.0f;
  static const SubstitutionTable table;
  std::array<float, kMaxLength> ins;
  for (std::size_t j = 0; j < b.size(); ++j) ins[j] = lone_letter(b, j);
  // Rows i-2, i-1 and i of the table over prefixes of a (rows) and b (columns).
  std::array<float, kMaxLength> r0, r1, r2;
  float* up2 = r0.data();
  float* up = r1.data();
  float* cur = r2.data();
  up[0] = 0;
  for (std::size_t j = 1; j <= b.size(); ++j) up[j] = up[j - 1] + ins[j - 1];
  for (std::size_t i = 1; i <= a.size(); ++i) {
    const float del = w.lone[i - 1];
    const unsigned char ai = static_cast<unsigned char>(a[i - 1]);
    const unsigned char ap = i > 1 ? static_cast<unsigned char>(a[i - 2]) : 0;
    const auto& sub = table.cost[ai];
    cur[0] = up[0] + del;
    float row_min = cur[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const unsigned char bj = static_cast<unsigned char>(b[j - 1]);
      float v = up[j] + del;
      const float insert = cur[j - 1] + ins[j - 1];
      if (insert < v) v = insert;
      const float change = up[j - 1] + (i == 1 && j == 1 ? sub[bj] * kFirstLetter : sub[bj]);
      if (change < v) v = change;
      if (i > 1 && j > 1 && ai == static_cast<unsigned char>(b[j - 2]) && ap == bj && ai != ap) {
        const float swap = up2[j - 2] + kTransposition;
        if (swap < v) v = swap;
      }
      cur[j] = v;
      if (v < row_min) row_min = v;
    }
    if (row_min > limit) return 99.0f;
    float* t = up2;
    up2 = up;
    up = cur;
    cur = t;
  }
  return up[b.size()];
}

}  // namespace

float edit_cost(std::string_view a, std::string_view b, float limit) {
  return edit_cost(Written(a), b, limit);
}

std::string sound_key(std::string_view in) {
  std::string s;
  for (char c : in)
    if (c >= 'a' && c <= 'z') s += c;
  if (s.empty()) return s;
  auto starts = [&s](std::string_view p) { return s.compare(0, p.size(), p) == 0; };
  if (starts("kn") || starts("gn") || starts("wr") || starts("ps")) s.erase(0, 1);
  if (starts("wh")) s.erase(1, 1);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    const std::string_view rest = std::string_view(s).substr(i);
    char k = c;
    if (rest.starts_with("tch")) {
      k = 'X';
      i += 2;
    } else if (rest.starts_with("sch")) {
      out += 'S';
      k = 'K';
      i += 2;
    } else if (rest.starts_with("tion") || rest.starts_with("sion")) {
      k = 'X';
      i += 1;  // the vowels that follow drop out below
    } else if (c == 'p' && next == 'h') {
      k = 'F';
      ++i;
    } else if (c == 'g' && next == 'h') {
      // "gh" is silent ("night", "though") except as the last sound ("enough", "laugh").
      const bool last = i + 2 == s.size();
      const bool after_i = i > 0 && (s[i - 1] == 'i' || (i > 1 && s[i - 2] == 'e' && s[i - 1] == 'i'));
      k = last && !after_i && i > 0 ? 'F' : (i == 0 ? 'G' : '\0');
      ++i;
    } else if ((c == 's' || c == 'c') && next == 'h') {
      k = 'X';
      ++i;
    } else if (c == 't' && next == 'h') {
      k = '0';
      ++i;
    } else if (c == 'c' && next == 'k') {
      k = 'K';
      ++i;
    } else if (c == 'd' && next == 'g') {
      k = 'J';
      ++i;
    } else if (c == 'c') {
      k = next == 'e' || next == 'i' || next == 'y' ? 'S' : 'K';
    } else if (c == 'q') {
      k = 'K';
    } else if (c == 'x') {
      out += 'K';
      k = 'S';
    } else if (c == 'z') {
      k = 'S';
    } else if (c == 'v') {
      k = 'F';
    } else if (c == 'w' || c == 'y') {
      // Only before a vowel are they consonants.
      k = is_vowel(next) && i == 0 ? static_cast<char>(c - 'a' + 'A') : '\0';
    } else if (c == 'h') {
      k = i == 0 && is_vowel(next) ? 'H' : '\0';
    } else if (is_vowel(c)) {
      k = i == 0 ? 'A' : '\0';
    } else {
      k = static_cast<char>(c - 'a' + 'A');
    }
    if (k != '\0' && (out.empty() || out.back() != k)) out += k;
  }
  return out;
}

Lexicon::Lexicon(const LexiconPaths& paths) {
  if (!fs::is_directory(paths.word_lists))
    throw std::runtime_error("word lists not found: " + utf8(paths.word_lists) + " (Debian package scowl)");
  model_ = std::make_unique<LanguageModel>(paths.language_model);
  add_lists(paths.word_lists);
  if (words_.size() < 1000)
    throw std::runtime_error("too few words in the lists in " + utf8(paths.word_lists));
  for (const Entry& e : words_) longest_ = std::max(longest_, e.text.size());
  build_indexes();
}

std::shared_ptr<const Lexicon> Lexicon::shared(const LexiconPaths& paths) {
  // Kept for the life of the process: building one takes about a second.
  static std::mutex mutex;
  static std::map<std::pair<fs::path, fs::path>, std::shared_ptr<const Lexicon>> built;
  std::lock_guard lock(mutex);
  auto& slot = built[{paths.word_lists, paths.language_model}];
  if (!slot) slot = std::make_shared<const Lexicon>(paths);
  return slot;
}

void Lexicon::add_lists(const fs::path& folder) {
  // english-*: spellings common to all variants; american-*: the US ones, offered as corrections;
  // british and British -ize spellings count as words but are not offered. Sizes 10 to 80; the 95
  // lists hold oddities.
  struct Seen {
    int size = 100;
    bool offer = false;
  };
  std::map<std::string, Seen> lower;
  for (const char* region : {"english", "american", "british", "british_z"}) {
    const bool offer = std::string_view(region) == "english" || std::string_view(region) == "american";
    for (const char* kind : {"words", "contractions", "upper", "abbreviations", "proper-names"}) {
      for (int size : {10, 20, 35, 40, 50, 55, 60, 70, kRareSize}) {
        fs::path p = folder / (std::string(region) + "-" + kind + "." + std::to_string(size));
        std::ifstream f(p);
        if (!f) continue;
        const bool capitals = std::string_view(kind) == "upper" || std::string_view(kind) == "proper-names" ||
                              std::string_view(kind) == "abbreviations";
        for (std::string line; std::getline(f, line);) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) continue;
          if (capitals) {
            auto [it, fresh] = capitalised_.emplace(line, static_cast<std::uint8_t>(size));
            if (!fresh) it->second = std::min<std::uint8_t>(it->second, static_cast<std::uint8_t>(size));
          } else {
            Seen& s = lower[line];
            s.size = std::min(s.size, size);
            s.offer = s.offer || offer;
            // "café" is often written "cafe": the spelling without accents counts as a word too.
            if (std::string plain = without_accents(line); plain != line) {
              Seen& p = lower[plain];
              p.size = std::min(p.size, size);
            }
          }
        }
      }
    }
  }
  // Names of every size, the rarest included, only to tell a name written small ("aoife", "saoirse")
  // from a misspelling.
  for (const char* region : {"english", "american", "british", "british_z"}) {
    for (int size : {10, 20, 35, 40, 50, 55, 60, 70, kRareSize, 95}) {
      std::ifstream f(folder / (std::string(region) + "-proper-names." + std::to_string(size)));
      for (std::string line; f && std::getline(f, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names_.insert(lower_ascii(line));
      }
    }
  }
  // Words the language model has seen often enough count as words too (names and loan words written
  // in lower case, newer words), though they are not offered as corrections.
  for (std::int32_t id = 0, n = model_->size(); id < n; ++id) {
    std::string w = model_->word(id);
    if (w.empty() || w[0] == '<' || lower.count(w)) continue;
    if (!std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '\''; }))
      continue;
    if (model_->score(id) < kSeenOften) continue;
    lower[w] = Seen{kModelOnlySize, false};
  }
  words_.reserve(lower.size());
  for (auto& [text, seen] : lower) {
    const int size = seen.size;
    Entry e;
    e.text = text;
    e.length = static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), 255));
    e.letters = letter_set(text);
    e.size = static_cast<std::uint8_t>(size);
    e.model_id = model_->id(text);
    e.frequency = e.model_id != LanguageModel::kUnknown ? model_->score(e.model_id)
                                                        : -7.0f - static_cast<float>(size) / 40.0f;
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '\''; });
    // A rare word counts as a word only when the language model has seen it in use.
    if (size > kCommonSize && (e.model_id == LanguageModel::kUnknown || e.frequency < kSeenOften)) continue;
    e.candidate = plain && size <= kCommonSize && seen.offer;
    words_.push_back(std::move(e));
  }
  // Numbered from the commonest word down, so that a list of word numbers in order runs from the
  // commonest word too.
  std::stable_sort(words_.begin(), words_.end(),
                   [](const Entry& a, const Entry& b) { return a.frequency > b.frequency; });
  by_text_.reserve(words_.size());
  for (std::uint32_t i = 0; i < words_.size(); ++i) by_text_.emplace(words_[i].text, i);
}

void Lexicon::build_indexes() {
  // (hash, word << 2 | letters deleted), sorted by hash.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
  pairs.reserve(words_.size() * 24);
  std::vector<std::pair<std::uint64_t, std::uint8_t>> hashes;
  std::unordered_map<std::string, std::vector<std::uint32_t>> sound;
  for (std::uint32_t i = 0; i < words_.size(); ++i) {
    if (!words_[i].candidate) continue;
    deletion_hashes(words_[i].text, kMaxDeletes, hashes);
    for (auto [h, deleted] : hashes) pairs.emplace_back(h, i << 2 | deleted);
    sound[sound_key(words_[i].text)].push_back(i);
  }
  std::sort(pairs.begin(), pairs.end());
  // An open-addressing table from each distinct hash to its run of words in delete_words_.
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k)
    if (k == 0 || pairs[k].first != pairs[k - 1].first) ++distinct;
  std::size_t slots = 16;
  while (slots < distinct * 3 / 2) slots *= 2;
  delete_table_.assign(slots, Bucket{});
  delete_words_.reserve(pairs.size());
  for (std::size_t k = 0; k < pairs.size();) {
    std::size_t end = k;
    while (end < pairs.size() && pairs[end].first == pairs[k].first) ++end;
    Bucket b{pairs[k].first, static_cast<std::uint32_t>(delete_words_.size()),
             static_cast<std::uint32_t>(end - k)};
    for (std::size_t m = k; m < end; ++m) {
      const std::uint32_t w = pairs[m].second >> 2;
      const Entry& e = words_[w];
      delete_words_.push_back({w, e.letters, e.length, static_cast<std::uint8_t>(pairs[m].second & 3)});
    }
    std::size_t at = b.key & (slots - 1);
    while (delete_table_[at].count != 0) at = (at + 1) & (slots - 1);
    delete_table_[at] = b;
    k = end;
  }
  for (auto& [key, ids] : sound) {
    std::sort(ids.begin(), ids.end(),
              [this](std::uint32_t a, std::uint32_t b) { return words_[a].frequency > words_[b].frequency; });
    if (ids.size() > kSoundBucket) ids.resize(kSoundBucket);
    std::vector<IndexedWord> bucket;
    for (std::uint32_t w : ids) bucket.push_back({w, words_[w].letters, words_[w].length, 0});
    sound_.emplace(key, std::move(bucket));
  }
}

bool Lexicon::is_word(std::string_view lower) const {
  return by_text_.count(lower) > 0;
}

bool Lexicon::is_common(std::uint32_t i) const {
  return words_[i].size <= kCommonSize;
}

bool Lexicon::is_capitalised_word(std::string_view word) const {
  return capitalised_.count(std::string(word)) > 0;
}

bool Lexicon::is_name(std::string_view lower) const {
  return names_.count(std::string(lower)) > 0;
}

std::int64_t Lexicon::find(std::string_view lower) const {
  auto it = by_text_.find(lower);
  return it == by_text_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

std::vector<Candidate> Lexicon::candidates(std::string_view lower, float max_cost, std::size_t limit) const {
  // First the words one deletion away on either side (one slip, or two next to each other) and those
  // that sound alike; only when none of them is a good match, the words two deletions away.
  std::vector<Candidate> near = search(lower, max_cost, limit, 1);
  if (!near.empty() && near.front().cost <= kNearEnough &&
      words_[near.front().word].frequency >= kNearFrequency)
    return near;
  return search(lower, max_cost, limit, kMaxDeletes);
}

std::vector<Candidate> Lexicon::search(std::string_view lower, float max_cost, std::size_t limit,
                                       std::size_t deletes) const {
  std::vector<std::uint32_t> ids;
  const std::uint32_t letters = letter_set(lower);
  // Short words have many neighbours: only near ones are looked at.
  const std::size_t spread = lower.size() <= 4 ? 1 : lower.size() <= 7 ? 2 : 3;
  const int letter_spread = lower.size() <= 4 ? 2 : lower.size() <= 6 ? 3 : 4;
  std::vector<std::pair<std::uint64_t, std::uint8_t>> hashes;
  hashes.reserve(32);
  deletion_hashes(lower, deletes, hashes);
  const std::size_t mask = delete_table_.size() - 1;
  for (auto [h, deleted] : hashes) {
    for (std::size_t at = h & mask; delete_table_[at].count != 0; at = (at + 1) & mask) {
      const Bucket& b = delete_table_[at];
      if (b.key != h) continue;
      for (std::uint32_t m = b.start; m < b.start + b.count; ++m) {
        const IndexedWord& e = delete_words_[m];
        if (e.deleted > deletes) continue;
        if (e.length + spread < lower.size() || e.length > lower.size() + spread) continue;
        // Letters that only one of the two spellings has: a few slips change only a few.
        if (std::popcount(e.letters ^ letters) > letter_spread) continue;
        ids.push_back(e.word);
      }
      break;
    }
  }
  // Words that sound alike may lie further apart in spelling, but not much.
  if (auto it = sound_.find(sound_key(lower)); it != sound_.end())
    for (const IndexedWord& e : it->second)
      if (e.length <= lower.size() + spread + 1 && e.length + spread + 1 >= lower.size() &&
          std::popcount(e.letters ^ letters) <= letter_spread + 1)
        ids.push_back(e.word);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // The commonest first (words are numbered so): once a good match is known, a rarer word must be so
  // much closer to win that most comparisons stop after a few letters.
  std::vector<Candidate> out;
  const Written written(lower);
  auto prior = [this](const Candidate& c) { return words_[c.word].frequency - kCostWeight * c.cost; };
  float best = -1e9f;
  for (std::uint32_t w : ids) {
    const float reach = (words_[w].frequency - (best - kRankingSlack)) / kCostWeight;
    const float limit = std::min(max_cost, reach);
    if (limit < 0) continue;
    const float c = edit_cost(written, words_[w].text, limit);
    if (c > limit) continue;
    out.push_back({w, c});
    best = std::max(best, prior(out.back()));
  }
  std::sort(out.begin(), out.end(), [&](const Candidate& a, const Candidate& b) {
    const float pa = prior(a), pb = prior(b);
    return pa != pb ? pa > pb : a.word < b.word;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace wf::local_backend
