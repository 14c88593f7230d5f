// SPDX-License-Identifier: GPL-3.0-or-later
// How much a spelling looks like a name rather than an English word, from the shape of its letters:
// letter trigrams counted over SCOWL's proper-name lists and over its word lists. "saoirse",
// "siobhan" and "aoife" read as names, "becos" and "londen" as words. Built once per folder of
// lists and read-only afterwards.
#pragma once
#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

namespace wf::local_backend {

class NameShape {
 public:
  // Reads the lists in `word_lists`; a folder without them gives a shape that calls nothing a name.
  explicit NameShape(const std::filesystem::path& word_lists);
  static std::shared_ptr<const NameShape> shared(const std::filesystem::path& word_lists);

  // The mean log10 ratio, over the spelling's letter trigrams, of how likely each is in a name and
  // in a word: above 0 the spelling looks more like a name. Letters outside a to z count as a gap.
  float name_likeness(std::string_view lower) const;

 private:
  static constexpr int kLetters = 28;  // a to z, a word's edge, anything else
  using Table = std::array<float, kLetters * kLetters * kLetters>;
  std::unique_ptr<Table> ratio_;
};

}  // namespace wf::local_backend
