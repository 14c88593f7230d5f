// SPDX-License-Identifier: GPL-3.0-or-later
#include "lexicon.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "fnv.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "support/log.h"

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

// ---------------------------------------------------------------- the compiled file
//
// One file of flat little-endian tables, 8-byte aligned, read in place:
//   Header     magic, format, sizes, the stamp of the sources, a checksum of all that follows it,
//              and where each table lies;
//   entries    one Entry a word, the commonest word first;
//   strings    every text the tables name (words, capitalised words, names, sound keys), each
//              NUL-terminated;
//   by_text, capitalised, names
//              open-addressing sets of u32 (word index + 1, or offset in strings + 1; 0 empty),
//              hashed with fnv;
//   delete_table, delete_words
//              the symmetric-deletion index: Bucket slots by hash, pointing into runs of IndexedWord;
//   sound_table, sound_words
//              SoundSlot by the fnv of the key, pointing into runs of IndexedWord.

struct Lexicon::Bucket {
  std::uint64_t key;
  std::uint32_t start, count;  // count 0: an empty slot
};
// A word of a run, with what the first filter needs, so that the filter reads the runs in order.
struct Lexicon::IndexedWord {
  std::uint32_t word;
  std::uint32_t letters;
  std::uint8_t length;
  std::uint8_t deleted;  // letters deleted from the word to reach the variant
  std::uint16_t unused;
};
struct Lexicon::SoundSlot {
  std::uint32_t key;  // offset in strings + 1; 0: an empty slot
  std::uint32_t start, count;
};

namespace {

static_assert(std::endian::native == std::endian::little, "the compiled word data are little-endian");

constexpr char kMagic[8] = {'W', 'F', 'W', 'O', 'R', 'D', 'S', '\n'};
constexpr std::uint32_t kFormat = 1;
enum Table {
  kEntries,
  kStrings,
  kByText,
  kCapitalised,
  kNames,
  kDeleteTable,
  kDeleteWords,
  kSoundTable,
  kSoundWords,
  kTables
};
struct Section {
  std::uint64_t offset, size;
};
struct Header {
  char magic[8];
  std::uint32_t format;
  std::uint32_t header_size;
  std::uint64_t file_size;
  std::uint64_t stamp;     // of the sources: their names, sizes and times
  std::uint64_t checksum;  // of the bytes after the header
  std::uint64_t longest;
  Section tables[kTables];
};

// A checksum of 8 bytes at a time, fast enough to read the whole file at each start.
struct Checksum {
  std::uint64_t h = 0x6a09e667f3bcc908ULL;
  void add(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, bytes.data() + i, 8);
      h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
      h ^= h >> 31;
    }
    for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
  }
};

// The list files the lexicon reads, whether or not they exist.
std::vector<fs::path> list_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const char* region : {"english", "american", "british", "british_z"}) {
    for (const char* kind : {"words", "contractions", "upper", "abbreviations", "proper-names"})
      for (int size : {10, 20, 35, 40, 50, 55, 60, 70, kRareSize})
        out.push_back(folder / (std::string(region) + "-" + kind + "." + std::to_string(size)));
    out.push_back(folder / (std::string(region) + "-proper-names.95"));
  }
  return out;
}

// Names, sizes and modification times (whole seconds) of the sources: a changed list or model gives
// another stamp.
std::uint64_t source_stamp(const LexiconPaths& paths) {
  std::string text = "format " + std::to_string(kFormat) + "\n";
  std::vector<fs::path> files = list_files(paths.word_lists);
  files.push_back(paths.language_model);
  for (const fs::path& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(f, ec);
    text += utf8(f);
    if (ec) {
      text += " -\n";
      continue;
    }
    const auto time = fs::last_write_time(f, ec);
    const auto seconds =
        ec ? 0 : std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    text += " " + std::to_string(size) + " " + std::to_string(seconds) + "\n";
  }
  return fnv(text);
}

// The word data as they are built from the lists and the model, before they are laid out flat.
struct Built {
  struct Word {
    std::string text;
    float frequency = -9.0f;
    std::int32_t model_id = LanguageModel::kUnknown;
    std::uint32_t letters = 0;
    std::uint8_t length = 0;
    std::uint8_t size = 0;
    bool candidate = false;
  };
  std::vector<Word> words;
  std::map<std::string, std::uint8_t> capitalised;
  std::set<std::string> names;
};

void add_lists(const fs::path& folder, const LanguageModel& model, Built& built) {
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
            auto [it, fresh] = built.capitalised.emplace(line, static_cast<std::uint8_t>(size));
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
        if (!line.empty()) built.names.insert(lower_ascii(line));
      }
    }
  }
  // Words the language model has seen often enough count as words too (names and loan words written
  // in lower case, newer words), though they are not offered as corrections.
  for (std::int32_t id = 0, n = model.size(); id < n; ++id) {
    std::string w = model.word(id);
    if (w.empty() || w[0] == '<' || lower.count(w)) continue;
    if (!std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '\''; }))
      continue;
    if (model.score(id) < kSeenOften) continue;
    lower[w] = Seen{kModelOnlySize, false};
  }
  auto& words = built.words;
  words.reserve(lower.size());
  for (auto& [text, seen] : lower) {
    const int size = seen.size;
    Built::Word e;
    e.text = text;
    e.length = static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), 255));
    e.letters = letter_set(text);
    e.size = static_cast<std::uint8_t>(size);
    e.model_id = model.id(text);
    e.frequency = e.model_id != LanguageModel::kUnknown ? model.score(e.model_id)
                                                        : -7.0f - static_cast<float>(size) / 40.0f;
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '\''; });
    // A rare word counts as a word only when the language model has seen it in use.
    if (size > kCommonSize && (e.model_id == LanguageModel::kUnknown || e.frequency < kSeenOften)) continue;
    e.candidate = plain && size <= kCommonSize && seen.offer;
    words.push_back(std::move(e));
  }
  // Numbered from the commonest word down, so that a list of word numbers in order runs from the
  // commonest word too.
  std::stable_sort(words.begin(), words.end(),
                   [](const Built::Word& a, const Built::Word& b) { return a.frequency > b.frequency; });
}

// Lays the tables out one after another behind the header.
class Layout {
 public:
  Layout() : bytes_(sizeof(Header), '\0') {}
  template <typename T>
  void put(Table t, const std::vector<T>& items) {
    put_bytes(t, std::string_view(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(T)));
  }
  void put_bytes(Table t, std::string_view b) {
    while (bytes_.size() % 8) bytes_ += '\0';
    header_.tables[t] = {bytes_.size(), b.size()};
    bytes_.append(b);
  }
  std::string finish(std::uint64_t stamp, std::uint64_t longest) {
    while (bytes_.size() % 8) bytes_ += '\0';
    std::memcpy(header_.magic, kMagic, sizeof kMagic);
    header_.format = kFormat;
    header_.header_size = sizeof(Header);
    header_.file_size = bytes_.size();
    header_.stamp = stamp;
    header_.longest = longest;
    Checksum sum;
    sum.add(std::string_view(bytes_).substr(sizeof(Header)));
    header_.checksum = sum.h;
    std::memcpy(bytes_.data(), &header_, sizeof header_);
    return std::move(bytes_);
  }

 private:
  Header header_{};
  std::string bytes_;
};

std::size_t slots_for(std::size_t n) {
  std::size_t slots = 16;
  while (slots < n * 2) slots *= 2;
  return slots;
}

// Reads the lists and the model and lays the word data out as the compiled file holds them.
std::string compile(const LexiconPaths& paths, const LanguageModel& model, std::uint64_t stamp) {
  Built built;
  add_lists(paths.word_lists, model, built);
  const auto& words = built.words;
  if (words.size() < 1000)
    throw std::runtime_error("too few words in the lists in " + utf8(paths.word_lists));

  std::string strings;
  auto add_string = [&strings](std::string_view s) {
    const auto at = static_cast<std::uint32_t>(strings.size());
    strings.append(s);
    strings += '\0';
    return at;
  };
  // A set of texts: each slot holds value + 1 of a text that hashes to it (or to a slot before it).
  auto set_of = [](std::size_t count, auto text_of) {
    std::vector<std::uint32_t> slots(slots_for(count), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t k = 0; k < count; ++k) {
      std::size_t at = fnv(text_of(k)) & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = k + 1;
    }
    return slots;
  };

  std::vector<Lexicon::Entry> entries(words.size());
  std::size_t longest = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Built::Word& w = words[i];
    entries[i] = {add_string(w.text),
                  w.frequency,
                  w.model_id,
                  w.letters,
                  w.length,
                  w.size,
                  static_cast<std::uint8_t>(w.candidate),
                  0};
    longest = std::max(longest, w.text.size());
  }
  std::vector<std::uint32_t> by_text = set_of(words.size(), [&](std::uint32_t k) { return words[k].text; });
  // Sets of strings: slots hold the string's offset + 1.
  auto string_set = [&](const std::vector<std::string>& texts) {
    std::vector<std::uint32_t> offsets;
    for (const auto& t : texts) offsets.push_back(add_string(t));
    std::vector<std::uint32_t> slots = set_of(texts.size(), [&](std::uint32_t k) { return texts[k]; });
    for (auto& s : slots)
      if (s != 0) s = offsets[s - 1] + 1;
    return slots;
  };
  std::vector<std::string> capitalised;
  for (const auto& [text, size] : built.capitalised) capitalised.push_back(text);
  std::vector<std::uint32_t> capitalised_set = string_set(capitalised);
  std::vector<std::uint32_t> names_set = string_set({built.names.begin(), built.names.end()});

  // The symmetric-deletion index: (hash, word << 2 | letters deleted), sorted by hash.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
  pairs.reserve(words.size() * 24);
  std::vector<std::pair<std::uint64_t, std::uint8_t>> hashes;
  std::map<std::string, std::vector<std::uint32_t>> sound;
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    if (!words[i].candidate) continue;
    deletion_hashes(words[i].text, kMaxDeletes, hashes);
    for (auto [h, deleted] : hashes) pairs.emplace_back(h, i << 2 | deleted);
    sound[sound_key(words[i].text)].push_back(i);
  }
  std::sort(pairs.begin(), pairs.end());
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k)
    if (k == 0 || pairs[k].first != pairs[k - 1].first) ++distinct;
  std::size_t slots = 16;
  while (slots < distinct * 3 / 2) slots *= 2;
  std::vector<Lexicon::Bucket> delete_table(slots, Lexicon::Bucket{0, 0, 0});
  std::vector<Lexicon::IndexedWord> delete_words;
  delete_words.reserve(pairs.size());
  for (std::size_t k = 0; k < pairs.size();) {
    std::size_t end = k;
    while (end < pairs.size() && pairs[end].first == pairs[k].first) ++end;
    Lexicon::Bucket b{pairs[k].first, static_cast<std::uint32_t>(delete_words.size()),
                      static_cast<std::uint32_t>(end - k)};
    for (std::size_t m = k; m < end; ++m) {
      const std::uint32_t w = pairs[m].second >> 2;
      delete_words.push_back(
          {w, words[w].letters, words[w].length, static_cast<std::uint8_t>(pairs[m].second & 3), 0});
    }
    std::size_t at = b.key & (slots - 1);
    while (delete_table[at].count != 0) at = (at + 1) & (slots - 1);
    delete_table[at] = b;
    k = end;
  }
  std::vector<Lexicon::SoundSlot> sound_table(slots_for(sound.size()), Lexicon::SoundSlot{0, 0, 0});
  std::vector<Lexicon::IndexedWord> sound_words;
  for (auto& [key, ids] : sound) {
    std::sort(ids.begin(), ids.end(),
              [&](std::uint32_t a, std::uint32_t b) { return words[a].frequency > words[b].frequency; });
    if (ids.size() > kSoundBucket) ids.resize(kSoundBucket);
    const auto start = static_cast<std::uint32_t>(sound_words.size());
    for (std::uint32_t w : ids) sound_words.push_back({w, words[w].letters, words[w].length, 0, 0});
    const std::size_t mask = sound_table.size() - 1;
    std::size_t at = fnv(key) & mask;
    while (sound_table[at].key != 0) at = (at + 1) & mask;
    sound_table[at] = {add_string(key) + 1, start, static_cast<std::uint32_t>(ids.size())};
  }

  Layout out;
  out.put(kEntries, entries);
  out.put_bytes(kStrings, strings);
  out.put(kByText, by_text);
  out.put(kCapitalised, capitalised_set);
  out.put(kNames, names_set);
  out.put(kDeleteTable, delete_table);
  out.put(kDeleteWords, delete_words);
  out.put(kSoundTable, sound_table);
  out.put(kSoundWords, sound_words);
  return out.finish(stamp, longest);
}

// The checksum of a file's bytes after its header, read in pieces (not through a mapping, so that
// checking does not keep every page of the file in the process).
std::optional<std::uint64_t> file_checksum(const fs::path& path, std::uint64_t size) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  f.seekg(sizeof(Header));
  std::string buf(1 << 20, '\0');
  Checksum sum;
  std::uint64_t left = size - sizeof(Header);
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (!f.read(buf.data(), static_cast<std::streamsize>(n))) return std::nullopt;
    sum.add(std::string_view(buf.data(), n));
    left -= n;
  }
  return sum.h;
}

// The header of compiled word data when they are whole and were built from these sources.
std::optional<Header> valid_header(std::string_view bytes, std::uint64_t stamp) {
  if (bytes.size() < sizeof(Header)) return std::nullopt;
  Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.format != kFormat ||
      h.header_size != sizeof(Header) || h.file_size != bytes.size() || h.stamp != stamp)
    return std::nullopt;
  for (const Section& s : h.tables)
    if (s.offset % 8 != 0 || s.offset < sizeof(Header) || s.offset > bytes.size() ||
        s.size > bytes.size() - s.offset)
      return std::nullopt;
  // Whole items in every table; the hash tables a power of two of slots; the strings end in NUL.
  auto items = [&h](Table t, std::size_t item) {
    return h.tables[t].size % item == 0 ? h.tables[t].size / item : 0;
  };
  auto slots = [&](Table t, std::size_t item) {
    const std::uint64_t n = items(t, item);
    return n != 0 && (n & (n - 1)) == 0;
  };
  const Section& strings = h.tables[kStrings];
  if (items(kEntries, sizeof(Lexicon::Entry)) == 0 || strings.size == 0 ||
      bytes[strings.offset + strings.size - 1] != '\0' || !slots(kByText, 4) || !slots(kCapitalised, 4) ||
      !slots(kNames, 4) || !slots(kDeleteTable, sizeof(Lexicon::Bucket)) ||
      !slots(kSoundTable, sizeof(Lexicon::SoundSlot)) ||
      h.tables[kDeleteWords].size % sizeof(Lexicon::IndexedWord) != 0 ||
      h.tables[kSoundWords].size % sizeof(Lexicon::IndexedWord) != 0)
    return std::nullopt;
  return h;
}

}  // namespace

// The bytes the tables are read from: the mapped file, or (when the cache folder cannot be written)
// the compiled data in memory.
struct Lexicon::Data {
  std::optional<platform::MappedFile> file;
  std::string memory;
  std::string_view bytes() const { return file ? file->bytes() : std::string_view(memory); }
};

fs::path compiled_lexicon_path(const LexiconPaths& paths) {
  const std::string sources =
      utf8(fs::absolute(paths.word_lists)) + "\n" + utf8(fs::absolute(paths.language_model));
  char name[48];
  std::snprintf(name, sizeof name, "words-%016llx.bin", static_cast<unsigned long long>(fnv(sources)));
  return paths.cache_dir / name;
}

Lexicon::Lexicon(const LexiconPaths& paths) {
  if (!fs::is_directory(paths.word_lists))
    throw std::runtime_error("word lists not found: " + utf8(paths.word_lists) + " (Debian package scowl)");
  model_ = std::make_unique<LanguageModel>(paths.language_model);
  const std::uint64_t stamp = source_stamp(paths);
  auto data = std::make_unique<Data>();
  std::optional<Header> header;
  const fs::path compiled = paths.cache_dir.empty() ? fs::path() : compiled_lexicon_path(paths);
  if (!compiled.empty()) {
    try {
      data->file.emplace(compiled);
      header = valid_header(data->file->bytes(), stamp);
      if (header && file_checksum(compiled, header->file_size) != header->checksum) header.reset();
    } catch (const platform::FileError&) {
      // Not there yet (or not a file): compiled below.
    }
    if (!header) data->file.reset();
  }
  if (!header) {
    std::string bytes = compile(paths, *model_, stamp);
#ifdef __GLIBC__
    malloc_trim(0);  // the memory the build took goes back to the system
#endif
    bool stored = false;
    if (!compiled.empty()) {
      try {
        platform::create_owner_folder(paths.cache_dir);
        platform::replace_file(compiled, bytes);
        data->file.emplace(compiled);
        header = valid_header(data->file->bytes(), stamp);
        stored = header.has_value();
      } catch (const std::exception& e) {
        wf::support::log::line(std::string("[local-backend] The compiled word data could not be kept (") +
                               e.what() + "); they are held in memory");
      }
    }
    if (!stored) {
      data->file.reset();
      data->memory = std::move(bytes);
      header = valid_header(data->memory, stamp);
      if (!header) throw std::runtime_error("the word data could not be compiled");
    }
  }
  data_ = std::move(data);
  const std::string_view b = data_->bytes();
  auto table = [&](Table t) { return b.data() + header->tables[t].offset; };
  auto count = [&](Table t, std::size_t item) {
    return static_cast<std::size_t>(header->tables[t].size / item);
  };
  longest_ = static_cast<std::size_t>(header->longest);
  entries_ = reinterpret_cast<const Entry*>(table(kEntries));
  const std::size_t n = count(kEntries, sizeof(Entry));
  strings_ = table(kStrings);
  strings_size_ = header->tables[kStrings].size;
  by_text_ = reinterpret_cast<const std::uint32_t*>(table(kByText));
  by_text_slots_ = count(kByText, 4);
  capitalised_ = reinterpret_cast<const std::uint32_t*>(table(kCapitalised));
  capitalised_slots_ = count(kCapitalised, 4);
  names_ = reinterpret_cast<const std::uint32_t*>(table(kNames));
  names_slots_ = count(kNames, 4);
  delete_table_ = reinterpret_cast<const Bucket*>(table(kDeleteTable));
  delete_slots_ = count(kDeleteTable, sizeof(Bucket));
  delete_words_ = reinterpret_cast<const IndexedWord*>(table(kDeleteWords));
  delete_words_size_ = count(kDeleteWords, sizeof(IndexedWord));
  sound_table_ = reinterpret_cast<const SoundSlot*>(table(kSoundTable));
  sound_slots_ = count(kSoundTable, sizeof(SoundSlot));
  sound_words_ = reinterpret_cast<const IndexedWord*>(table(kSoundWords));
  sound_words_size_ = count(kSoundWords, sizeof(IndexedWord));
  texts_.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    texts_.emplace_back(strings_ + std::min<std::size_t>(entries_[i].text, strings_size_ - 1));
}

Lexicon::~Lexicon() = default;

bool Lexicon::mapped() const {
  return data_->file.has_value();
}

std::shared_ptr<const Lexicon> Lexicon::shared(const LexiconPaths& paths) {
  // Kept for the life of the process.
  static std::mutex mutex;
  static std::map<std::tuple<fs::path, fs::path, fs::path>, std::shared_ptr<const Lexicon>> built;
  std::lock_guard lock(mutex);
  auto& slot = built[{paths.word_lists, paths.language_model, paths.cache_dir}];
  if (!slot) slot = std::make_shared<const Lexicon>(paths);
  return slot;
}

bool Lexicon::in_set(const std::uint32_t* slots, std::size_t count, std::string_view text) const {
  if (count == 0) return false;
  const std::size_t mask = count - 1;
  for (std::size_t at = fnv(text) & mask, seen = 0; slots[at] != 0 && seen < count;
       at = (at + 1) & mask, ++seen)
    if (slots[at] - 1 < strings_size_ && std::string_view(strings_ + slots[at] - 1) == text) return true;
  return false;
}

bool Lexicon::is_word(std::string_view lower) const {
  return find(lower) >= 0;
}

bool Lexicon::is_common(std::uint32_t i) const {
  return entry(i).size <= kCommonSize;
}

int Lexicon::list_size(std::uint32_t i) const {
  return entry(i).size;
}

bool Lexicon::is_candidate(std::uint32_t i) const {
  return entry(i).candidate != 0;
}

bool Lexicon::is_capitalised_word(std::string_view word) const {
  return in_set(capitalised_, capitalised_slots_, word);
}

bool Lexicon::is_name(std::string_view lower) const {
  return in_set(names_, names_slots_, lower);
}

std::int64_t Lexicon::find(std::string_view lower) const {
  const std::size_t mask = by_text_slots_ - 1;
  for (std::size_t at = fnv(lower) & mask, seen = 0; by_text_[at] != 0 && seen < by_text_slots_;
       at = (at + 1) & mask, ++seen) {
    const std::uint32_t i = by_text_[at] - 1;
    if (i < texts_.size() && texts_[i] == lower) return i;
  }
  return -1;
}

std::vector<Candidate> Lexicon::candidates(std::string_view lower, float max_cost, std::size_t limit) const {
  // First the words one deletion away on either side (one slip, or two next to each other) and those
  // that sound alike; only when none of them is a good match, the words two deletions away.
  std::vector<Candidate> near = search(lower, max_cost, limit, 1);
  if (!near.empty() && near.front().cost <= kNearEnough && frequency(near.front().word) >= kNearFrequency)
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
  const std::size_t mask = delete_slots_ - 1;
  for (auto [h, deleted] : hashes) {
    for (std::size_t at = h & mask; delete_table_[at].count != 0; at = (at + 1) & mask) {
      const Bucket& b = delete_table_[at];
      if (b.key != h) continue;
      const std::size_t end = std::min<std::size_t>(std::size_t{b.start} + b.count, delete_words_size_);
      for (std::size_t m = b.start; m < end; ++m) {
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
  const std::string key = sound_key(lower);
  const std::size_t sound_mask = sound_slots_ - 1;
  for (std::size_t at = fnv(key) & sound_mask; sound_table_[at].key != 0; at = (at + 1) & sound_mask) {
    const SoundSlot& slot = sound_table_[at];
    if (slot.key - 1 >= strings_size_ || std::string_view(strings_ + slot.key - 1) != key) continue;
    const std::size_t end = std::min<std::size_t>(std::size_t{slot.start} + slot.count, sound_words_size_);
    for (std::size_t m = slot.start; m < end; ++m) {
      const IndexedWord& e = sound_words_[m];
      if (e.length <= lower.size() + spread + 1 && e.length + spread + 1 >= lower.size() &&
          std::popcount(e.letters ^ letters) <= letter_spread + 1)
        ids.push_back(e.word);
    }
    break;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // The commonest first (words are numbered so): once a good match is known, a rarer word must be so
  // much closer to win that most comparisons stop after a few letters.
  std::vector<Candidate> out;
  const Written written(lower);
  auto prior = [this](const Candidate& c) { return frequency(c.word) - kCostWeight * c.cost; };
  float best = -1e9f;
  for (std::uint32_t w : ids) {
    if (w >= texts_.size()) continue;
    const float reach = (frequency(w) - (best - kRankingSlack)) / kCostWeight;
    const float limit = std::min(max_cost, reach);
    if (limit < 0) continue;
    const float c = edit_cost(written, texts_[w], limit);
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
