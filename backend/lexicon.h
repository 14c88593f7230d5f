// SPDX-License-Identifier: GPL-3.0-or-later
// The corrector's knowledge of English words: which spellings are words (the SCOWL word lists Debian
// ships in /usr/share/dict/scowl), how common each is (the unigram part of the language model), and
// the indexes that find the words a misspelling may stand for: every spelling two deletions away
// (a symmetric-deletion index) and a sound key for spellings written as they are said ("becos",
// "skool"). All of it is compiled once into one file of flat tables (in the cache folder, built again
// when a source list or the model changes or the file is damaged) and mapped read-only, so a start
// costs little and several backends share one copy. Read-only, so any number of threads may use it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "language_model.h"
#include "resources.h"

namespace wf::local_backend {

struct LexiconPaths {
  std::filesystem::path word_lists = default_resources().word_lists;
  std::filesystem::path language_model = default_resources().language_model;
  // Where the compiled word data are kept; empty: compiled in memory at each start.
  std::filesystem::path cache_dir = default_cache_dir();
};

// The compiled word data of a set of sources in the cache folder.
std::filesystem::path compiled_lexicon_path(const LexiconPaths& paths);

// A word the corrector may put for a misspelling, with what ranking needs of it.
struct Candidate {
  std::uint32_t word;  // index into Lexicon::word()
  float cost;          // the spelling difference (see edit_cost)
};

class Lexicon {
 public:
  // Maps the compiled word data, compiling them first when they are missing, stale or damaged; throws
  // std::runtime_error when the word lists or the model are missing.
  explicit Lexicon(const LexiconPaths& paths);
  ~Lexicon();
  Lexicon(const Lexicon&) = delete;
  Lexicon& operator=(const Lexicon&) = delete;
  // One lexicon per set of paths, built on first use and shared by every corrector in the process.
  static std::shared_ptr<const Lexicon> shared(const LexiconPaths& paths);

  // True when a lower-case spelling is an English word (or a contraction) in the lists.
  bool is_word(std::string_view lower) const;
  // True when the word is in the lists of common words; false for a rare one or one only the language
  // model knows.
  bool is_common(std::uint32_t i) const;
  // The SCOWL size of a word: 10 for the commonest, up to 80 for rare ones, 90 for a word only the
  // language model knows.
  int list_size(std::uint32_t i) const;
  // True when the word may be put in place of another (a common US or shared spelling).
  bool is_candidate(std::uint32_t i) const;
  // True when a capitalised spelling ("English", "Monday") is in the lists as it stands.
  bool is_capitalised_word(std::string_view word) const;
  // A name of the full proper-name lists, given in lower case ("aoife"): also the rare ones, which
  // are not offered as corrections.
  bool is_name(std::string_view lower) const;
  // Index of a lower-case word, or -1.
  std::int64_t find(std::string_view lower) const;

  const std::string& word(std::uint32_t i) const { return texts_[i]; }
  // log10 of the word's frequency (its unigram probability).
  float frequency(std::uint32_t i) const { return entry(i).frequency; }
  std::int32_t model_id(std::uint32_t i) const { return entry(i).model_id; }
  const LanguageModel& model() const { return *model_; }

  // Words that a lower-case misspelling may stand for, at most `max_cost` away, the likeliest first
  // (by frequency and cost); at most `limit` of them.
  std::vector<Candidate> candidates(std::string_view lower, float max_cost, std::size_t limit = 12) const;

  std::size_t size() const { return texts_.size(); }
  // The length in bytes of the longest word of the lists.
  std::size_t longest() const { return longest_; }
  // True when the word data were mapped from a compiled file (rather than held in memory because the
  // cache folder could not be written).
  bool mapped() const;

  // The tables of the compiled file (see lexicon.cpp), read in place. One word:
  struct Entry {
    std::uint32_t text;  // offset of its text among the file's strings
    float frequency;
    std::int32_t model_id;
    std::uint32_t letters;   // which of a to z it holds, as bits
    std::uint8_t length;     // in bytes, at most 255
    std::uint8_t size;       // the SCOWL size: 10 the commonest words, 70 still common, 80 rare
    std::uint8_t candidate;  // may be put in place of a misspelling
    std::uint8_t unused;
  };
  struct Bucket;
  struct IndexedWord;
  struct SoundSlot;
  struct Data;

 private:
  const Entry& entry(std::uint32_t i) const { return entries_[i]; }
  std::vector<Candidate> search(std::string_view lower, float max_cost, std::size_t limit,
                                std::size_t deletes) const;
  bool in_set(const std::uint32_t* slots, std::size_t count, std::string_view text) const;

  std::unique_ptr<LanguageModel> model_;
  std::unique_ptr<const Data> data_;
  std::size_t longest_ = 0;
  const Entry* entries_ = nullptr;
  std::vector<std::string> texts_;  // the words, for word()
  const char* strings_ = nullptr;   // every text of the tables, NUL-terminated
  std::size_t strings_size_ = 0;
  // Open-addressing sets: slot = index + 1 (by_text_) or offset in strings_ + 1, 0 for an empty one.
  const std::uint32_t* by_text_ = nullptr;
  std::size_t by_text_slots_ = 0;
  const std::uint32_t* capitalised_ = nullptr;
  std::size_t capitalised_slots_ = 0;
  const std::uint32_t* names_ = nullptr;  // lower case, from every size of the proper-name lists
  std::size_t names_slots_ = 0;
  // Symmetric-deletion index: hash of a deletion variant -> its run of candidate words.
  const Bucket* delete_table_ = nullptr;
  std::size_t delete_slots_ = 0;
  const IndexedWord* delete_words_ = nullptr;
  std::size_t delete_words_size_ = 0;
  // Sound key -> the most frequent candidate words with that key.
  const SoundSlot* sound_table_ = nullptr;
  std::size_t sound_slots_ = 0;
  const IndexedWord* sound_words_ = nullptr;
  std::size_t sound_words_size_ = 0;
};

// The cost of turning `written` into `word`: a weighted Damerau-Levenshtein distance in which the slips
// people make most (a vowel for a vowel, a doubled or missed double letter, a silent e or h, letters
// that sound alike, keys that lie side by side, two letters swapped) cost less than 1.
// Above `limit` the search stops and gives a large number.
float edit_cost(std::string_view written, std::string_view word, float limit = 3.0f);
// A rough key of how a spelling sounds: "because" and "becos" share one, as do "school" and "skool".
std::string sound_key(std::string_view lower);

}  // namespace wf::local_backend
