// SPDX-License-Identifier: GPL-3.0-or-later
// Offline correction of the slips dyslexic writers make most: misspellings (the nearest common word
// by a spelling cost that knows the usual slips, weighed by how common the word is and how well it
// fits between its neighbours), sound-spellings ("becos", "skool"), words run together ("haveto") or
// written apart ("some times"), real words written for each other ("their going", "ran form", "know
// wat you mean"), a missing ending or apostrophe the words around settle ("he go", "dont"), "a"/"an" by
// the next word's sound, a lone "i", a missing capital at a sentence start and a doubled word. A
// misspelling with no good match, a name, a word with diacritics, deliberate repetition and a word
// next to one the model has never seen are left as they are. Everything else in the text (spacing,
// line breaks, punctuation) is kept exactly. Deterministic for a given time budget; any number of
// threads may correct at once.
#pragma once
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lexicon.h"
#include "name_shape.h"

namespace wf::local_backend {

// The most words any correction takes, on every path.
constexpr std::size_t kMaxWords = 2000;

class TextTooLong : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Change {
  enum class Kind { spelling, capital, doubled };
  Kind kind;
  std::string from;  // the word as written (its core, without punctuation)
  std::string to;    // the word as corrected (empty for a removed doubled word)
};

struct Correction {
  std::string text;
  std::vector<Change> changes;
  bool out_of_time = false;  // the budget ran out: some unknown words were kept as written
};

class Corrector {
 public:
  static constexpr std::chrono::milliseconds kDefaultBudget{2000};

  // Reads (or shares with other correctors) the word lists and the language model.
  explicit Corrector(const LexiconPaths& paths = {});

  // Throws TextTooLong above kMaxWords words. Once `budget` has passed, the remaining unknown words
  // are kept as written.
  Correction correct(const std::string& text, std::chrono::milliseconds budget = kDefaultBudget) const;

  const Lexicon& lexicon() const { return *lexicon_; }
  const NameShape& name_shape() const { return *names_; }

 private:
  std::shared_ptr<const Lexicon> lexicon_;
  std::shared_ptr<const NameShape> names_;
};

// Words as the client counts them: maximal runs of non-whitespace.
std::size_t count_words(const std::string& text);

}  // namespace wf::local_backend
