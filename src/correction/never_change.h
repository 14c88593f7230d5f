// SPDX-License-Identifier: GPL-3.0-or-later
// The words Wrenfold never changes: names, jargon, a spelling list. Kept in never_change.txt in the
// data folder, one word per line (UTF-8), apart from settings.json. A word matches a word of a text
// as a whole word, whatever its case and the punctuation around it, and in its possessive form:
// "Aoife" keeps "AOIFE," "(Aoife)" and "Aoife's" as they are, but not "Aoifes".
//
// Safe to use from any thread: the words are replaced whole, saves never overlap and each writes one
// consistent snapshot, replacing the file in one step.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "correction/word_diff.h"

namespace wf::never_change {

inline constexpr const char* kFileName = "never_change.txt";
// The most words the list holds, and the longest word it takes (in bytes).
inline constexpr std::size_t kMaxWords = 2000;
inline constexpr std::size_t kMaxWordBytes = 100;

// What add() did with a text: the words it took, and how many it could not take because the list
// was full or the word too long.
struct Added {
  std::vector<std::string> words;
  std::size_t over_limit = 0;
  std::size_t too_long = 0;
};

class List {
 public:
  explicit List(std::filesystem::path file);
  ~List();
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // The words in the order they were added.
  std::vector<std::string> words() const;
  bool contains(std::string_view word) const;

  // Adds each word of `text` (split at whitespace, punctuation at either end dropped) that is not on
  // the list yet and fits, and saves when anything was added.
  Added add(std::string_view text);
  // Removes the word that matches `word`, and saves; false when none matches. A word the file held
  // past the limit takes the freed place.
  bool remove(std::string_view word);

  // Reads the file (once, at first use of the process-wide list). A missing file is an empty list;
  // an unreadable one is logged and gives an empty list, and stays as it is until the next change.
  // Words of the file past the limit, or too long, are not used but are kept: every save writes
  // them back after the list, so nothing a hand-edited file held is lost.
  void load();
  // Writes the words through a temporary file renamed over the old one. Logs a failure; never
  // throws.
  void save();

  const std::filesystem::path& path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide list: the one use_list put in place, else one made by make_list at the first use.
// Keep what it gives for as long as it is used; it stays alive while it is held.
std::shared_ptr<List> list();
// The list in the data folder as it is now, loaded.
std::shared_ptr<List> make_list();
// Puts `list` in place as the process-wide list; nullptr has the next use make one.
void use_list(std::shared_ptr<List> list);
// The correction without the changes whose original words are all on the process-wide list;
// logs how many were dropped.
word_diff::Correction apply(word_diff::Correction correction);

}  // namespace wf::never_change
