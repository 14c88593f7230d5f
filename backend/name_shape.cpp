// SPDX-License-Identifier: GPL-3.0-or-later
#include "name_shape.h"

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace wf::local_backend {
namespace {

namespace fs = std::filesystem;

// Builds one table that holds, for each three-symbol sequence, the log of how much likelier it is
// in a name than in a word. The constructor counts both kinds of list and stores the ratios, and
// name_likeness averages them over a spelling. Both walk their text through each_trigram and must
// compute the same table index from its symbols.
int letter(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return 27;
}
constexpr int kEdge = 26;

// Pads the start with two edges and the end with one, so n characters give n + 1 trigrams: "al"
// yields (26, 26, 0), (26, 0, 11) and (0, 11, 26).
template <class F>
void each_trigram(std::string_view s, F&& f) {
  int a = kEdge, b = kEdge;
  for (char ch : s) {
    const int c = letter(ch);
    f(a, b, c);
    a = b;
    b = c;
  }
  f(a, b, kEdge);
}

// Counts the trigrams of every line of the named lists in `folder`; returns the number counted.
double count(const fs::path& folder, const std::vector<std::string>& files, std::vector<double>& into) {
  double total = 0;
  for (const auto& name : files) {
    // A list that cannot be opened adds nothing to the counts.
    std::ifstream f(folder / name);
    for (std::string line; f && std::getline(f, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      each_trigram(line, [&](int a, int b, int c) {
        // The symbols are base-28 digits; 27 three times gives 21951, the table's last slot.
        into[static_cast<std::size_t>((a * 28 + b) * 28 + c)] += 1;
        total += 1;
      });
    }
  }
  return total;
}

}  // namespace

NameShape::NameShape(const fs::path& word_lists) : ratio_(std::make_unique<Table>()) {
  std::vector<std::string> names, words;
  for (const char* region : {"english", "american", "british"}) {
    for (int size : {10, 20, 35, 40, 50, 55, 60, 70, 80, 95}) {
      names.push_back(std::string(region) + "-proper-names." + std::to_string(size));
      if (size <= 70) words.push_back(std::string(region) + "-words." + std::to_string(size));
    }
  }
  std::vector<double> in_names(ratio_->size(), 0.0), in_words(ratio_->size(), 0.0);
  const double n = count(word_lists, names, in_names), w = count(word_lists, words, in_words);
  for (std::size_t i = 0; i < ratio_->size(); ++i) {
    // With either kind uncounted, every entry is -1, so every spelling's mean is -1 too.
    if (n == 0 || w == 0) {
      (*ratio_)[i] = -1.0f;
      continue;
    }
    // Add-one smoothing over the trigrams of each kind.
    const double pn = (in_names[i] + 1) / (n + static_cast<double>(ratio_->size()));
    const double pw = (in_words[i] + 1) / (w + static_cast<double>(ratio_->size()));
    (*ratio_)[i] = static_cast<float>(std::log10(pn / pw));
  }
}

std::shared_ptr<const NameShape> NameShape::shared(const fs::path& word_lists) {
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<const NameShape>> built;
  // Held through the build, so callers that arrive together wait for one table instead of each
  // counting the lists.
  std::lock_guard lock(mutex);
  auto& slot = built[word_lists];
  if (!slot) slot = std::make_shared<const NameShape>(word_lists);
  return slot;
}

float NameShape::name_likeness(std::string_view lower) const {
  float sum = 0;
  int n = 0;
  each_trigram(lower, [&](int a, int b, int c) {
    sum += (*ratio_)[static_cast<std::size_t>((a * 28 + b) * 28 + c)];
    ++n;
  });
  return n ? sum / static_cast<float>(n) : 0.0f;
}

}  // namespace wf::local_backend
