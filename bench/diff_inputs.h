// SPDX-License-Identifier: GPL-3.0-or-later
// The word diff's benchmark inputs: pairs of 2000-word texts built by a fixed pseudo-random
// sequence, so that the benchmark, wrenfold-diff and the difflib comparison see the same texts on
// every machine.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace wf::bench {

struct DiffInput {
  std::string name;
  std::string original;
  std::string corrected;
};

namespace detail {

// splitmix64: small, fast and the same everywhere (std distributions are not).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

 private:
  std::uint64_t s_;
};

// A made-up word from syllables; distinct for distinct k.
inline std::string word_for(std::size_t k) {
  static const char* const syllables[] = {"ka", "lo", "ri",  "sen", "ta", "mu",  "dor", "pe",
                                          "vi", "ne", "sho", "gra", "fi", "bel", "wen", "zu"};
  std::string w;
  do {
    w += syllables[k % 16];
    k /= 16;
  } while (k > 0);
  return w;
}

// Words drawn with Zipf weights (exponent 1) from a vocabulary of `vocab` words: a few very frequent
// words and a long tail, as in prose.
inline std::vector<std::string> zipf_words(Rng& rng, std::size_t count, std::size_t vocab) {
  std::vector<double> cumulative(vocab);
  double total = 0;
  for (std::size_t k = 0; k < vocab; ++k) cumulative[k] = (total += 1.0 / static_cast<double>(k + 1));
  std::vector<std::string> out;
  for (std::size_t n = 0; n < count; ++n) {
    const double x = rng.unit() * total;
    std::size_t lo = 0, hi = vocab - 1;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (cumulative[mid] < x)
        lo = mid + 1;
      else
        hi = mid;
    }
    out.push_back(word_for(lo));
  }
  return out;
}

// About one word in twenty changed: mostly replaced (a misspelling fixed), some deleted, some
// inserted.
inline std::vector<std::string> edit(Rng& rng, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (rng.below(20) != 0) {
      out.push_back(w);
      continue;
    }
    switch (rng.below(5)) {
      case 0:
        break;  // deleted
      case 1:
        out.push_back(w);
        out.push_back(word_for(100000 + rng.below(1000)));
        break;  // inserted
      default:
        out.push_back(w + "e");
        break;  // replaced
    }
  }
  return out;
}

inline std::string join(const std::vector<std::string>& words, Rng& rng) {
  std::string out;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) out += (rng.below(12) == 0) ? "\n" : " ";
    out += words[k];
  }
  return out;
}

}  // namespace detail

inline std::vector<DiffInput> diff_inputs() {
  using namespace detail;
  std::vector<DiffInput> out;
  {
    Rng rng(1);
    const auto a = zipf_words(rng, 2000, 5000);
    const auto b = edit(rng, a);
    out.push_back({"realistic", join(a, rng), join(b, rng)});
  }
  {
    // 100 words drawn evenly: each occurs about 20 times, around the popular-word bound of 21.
    Rng rng(2);
    std::vector<std::string> a;
    for (int k = 0; k < 2000; ++k) a.push_back(word_for(rng.below(100)));
    const auto b = edit(rng, a);
    out.push_back({"repeated", join(a, rng), join(b, rng)});
  }
  {
    Rng rng(3);
    const auto a = zipf_words(rng, 2000, 5000);
    auto b = a;
    for (std::size_t k = b.size() - 1; k > 0; --k) std::swap(b[k], b[rng.below(k + 1)]);
    out.push_back({"reordered", join(a, rng), join(b, rng)});
  }
  return out;
}

}  // namespace wf::bench
