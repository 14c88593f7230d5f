// SPDX-License-Identifier: GPL-3.0-or-later
// The corrector's knowledge of English words: which spellings are words (the SCOWL word lists Debian
// ships in /usr/share/dict/scowl), how common each is (the unigram part of the language model), and
// the indexes that find the words a misspelling may stand for: every spelling two deletions away
// (a symmetric-deletion index) and a sound key for spellings written as they are said ("becos",
// "skool"). Built once and read-only afterwards, so any number of threads may use it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "language_model.h"
#include "resources.h"

namespace wf::local_backend {

struct LexiconPaths {
  std::filesystem::path word_lists = default_resources().word_lists;
  std::filesystem::path language_model = default_resources().language_model;
};

// A word the corrector may put for a misspelling, with what ranking needs of it.
struct Candidate {
  std::uint32_t word;  // index into Lexicon::word()
  float cost;          // the spelling difference (see edit_cost)
};

class Lexicon {
 public:
  // Reads the word lists and the model; throws std::runtime_error when they are missing.
  explicit Lexicon(const LexiconPaths& paths);
  // One lexicon per set of paths, built on first use and shared by every corrector in the process.
  static std::shared_ptr<const Lexicon> shared(const LexiconPaths& paths);

  // True when a lower-case spelling is an English word (or a contraction) in the lists.
  bool is_word(std::string_view lower) const;
  // True when the word is in the lists of common words; false for a rare one or one only the language
  // model knows.
  bool is_common(std::uint32_t i) const;
  // True when a capitalised spelling ("English", "Monday") is in the lists as it stands.
  bool is_capitalised_word(std::string_view word) const;
  // A name of the full proper-name lists, given in lower case ("aoife"): also the rare ones, which
  // are not offered as corrections.
  bool is_name(std::string_view lower) const;
  // Index of a lower-case word, or -1.
  std::int64_t find(std::string_view lower) const;

  const std::string& word(std::uint32_t i) const { return words_[i].text; }
  // log10 of the word's frequency (its unigram probability).
  float frequency(std::uint32_t i) const { return words_[i].frequency; }
  std::int32_t model_id(std::uint32_t i) const { return words_[i].model_id; }
  const LanguageModel& model() const { return *model_; }

  // Words that a lower-case misspelling may stand for, at most `max_cost` away, the likeliest first
  // (by frequency and cost); at most `limit` of them.
  std::vector<Candidate> candidates(std::string_view lower, float max_cost, std::size_t limit = 12) const;

  std::size_t size() const { return words_.size(); }
  // The length in bytes of the longest word of the lists.
  std::size_t longest() const { return longest_; }

 private:
  struct Entry {
    std::string text;
    float frequency = -9.0f;
    std::int32_t model_id = LanguageModel::kUnknown;
    std::uint32_t letters = 0;  // which of a to z it holds, as bits
    std::uint8_t length = 0;
    std::uint8_t size = 0;   // the SCOWL size: 10 the commonest words, 70 still common, 80 rare
    bool candidate = false;  // may be put in place of a misspelling
  };
  void add_lists(const std::filesystem::path& folder);
  std::vector<Candidate> search(std::string_view lower, float max_cost, std::size_t limit,
                                std::size_t deletes) const;
  void build_indexes();

  std::unique_ptr<LanguageModel> model_;
  std::vector<Entry> words_;
  std::size_t longest_ = 0;
  std::unordered_map<std::string_view, std::uint32_t> by_text_;
  std::unordered_map<std::string, std::uint8_t> capitalised_;
  std::unordered_set<std::string> names_;  // lower case, from every size of the proper-name lists
  // Symmetric-deletion index: hash of a deletion variant -> its run of candidate words.
  struct Bucket {
    std::uint64_t key = 0;
    std::uint32_t start = 0, count = 0;  // count 0: an empty slot
  };
  // A word of a run, with what the first filter needs, so that the filter reads the runs in order.
  struct IndexedWord {
    std::uint32_t word = 0;
    std::uint32_t letters = 0;
    std::uint8_t length = 0;
    std::uint8_t deleted = 0;  // letters deleted from the word to reach the variant
  };
  std::vector<Bucket> delete_table_;
  std::vector<IndexedWord> delete_words_;
  // Sound key -> the most frequent candidate words with that key.
  std::unordered_map<std::string, std::vector<IndexedWord>> sound_;
};

// The cost of turning `written` into `word`: a weighted Damerau-Levenshtein distance in which the slips
// people make most (a vowel for a vowel, a doubled or missed double letter, a silent e or h, letters
// that sound alike, keys that lie side by side, two letters swapped) cost less than 1.
// Above `limit` the search stops and gives a large number.
float edit_cost(std::string_view written, std::string_view word, float limit = 3.0f);
// A rough key of how a spelling sounds: "because" and "becos" share one, as do "school" and "skool".
std::string sound_key(std::string_view lower);

}  // namespace wf::local_backend
