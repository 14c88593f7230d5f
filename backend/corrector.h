// Offline correction of the slips dyslexic writers make most: misspellings (a short list of common
// confusions, then Hunspell's best suggestion), a lone "i", a missing capital at a sentence start and
// a doubled word. Everything else in the text (spacing, line breaks, punctuation) is kept exactly.
// Deterministic; safe to call from several threads.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class Hunspell;

namespace wf::backend {

struct Change {
  enum class Kind { spelling, capital, doubled };
  Kind kind;
  std::string from;  // the word as written (its core, without punctuation)
  std::string to;    // the word as corrected (empty for a removed doubled word)
};

struct Correction {
  std::string text;
  std::vector<Change> changes;
};

class Corrector {
 public:
  // `dictionary` is the path without extension of a Hunspell .aff/.dic pair.
  explicit Corrector(const std::string& dictionary = "/usr/share/hunspell/en_US");
  ~Corrector();
  Corrector(const Corrector&) = delete;
  Corrector& operator=(const Corrector&) = delete;

  Correction correct(const std::string& text);

 private:
  // Hunspell's replacement for a misspelt word, or empty when it is spelt right or has no suggestion.
  std::string suggestion(const std::string& word);

  std::unique_ptr<Hunspell> hunspell_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> cache_;
};

// Words as the client counts them: maximal runs of non-whitespace.
std::size_t count_words(const std::string& text);

}  // namespace wf::backend
