// SPDX-License-Identifier: GPL-3.0-or-later
// Word probabilities in context, from the trigram model of US English that ships with pocketsphinx.
// A model in pocketsphinx's binary trie form (en-us.lm.bin) is mapped read-only and read in place:
// no copy in memory, no locks, any number of threads and processes share its pages. Any other form
// (ARPA text) is read through pocketsphinx; lookups from many threads then share a few copies of it,
// each used by one thread at a time.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace wf::local_backend {

class LanguageModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LanguageModel {
 public:
  static constexpr std::int32_t kUnknown = -1;

  enum class Reading {
    mapped,   // the binary trie mapped and read in place; other forms through pocketsphinx
    library,  // always through pocketsphinx (to check the mapped reading against)
  };
  // Reads the model (an ARPA or sphinx binary file); throws LanguageModelError.
  explicit LanguageModel(const std::filesystem::path& path, Reading reading = Reading::mapped);
  ~LanguageModel();
  LanguageModel(const LanguageModel&) = delete;
  LanguageModel& operator=(const LanguageModel&) = delete;

  // The number of words the model knows, and the word of an id below it.
  std::int32_t size() const;
  std::string word(std::int32_t id) const;
  // The model's id of a lower-case word, or kUnknown.
  std::int32_t id(const std::string& word) const;
  // log10 P(word | h1, h2): h1 the word just before, h2 the one before that; kUnknown history ends
  // the history there.
  float score(std::int32_t word, std::int32_t h1 = kUnknown, std::int32_t h2 = kUnknown) const;

  // True when the model is read in place from the mapped file.
  bool mapped() const { return trie_ != nullptr; }

  struct Copy;  // one copy of the model and its lock
  struct Trie;  // the mapped model

 private:
  static constexpr std::size_t kCopies = 4;
  Copy& lease(std::unique_lock<std::mutex>& lock) const;

  std::filesystem::path path_;
  std::unique_ptr<const Trie> trie_;
  mutable std::array<std::unique_ptr<Copy>, kCopies> copies_;
  mutable std::atomic<std::size_t> loaded_{0};
  mutable std::mutex load_mutex_;
};

}  // namespace wf::local_backend
