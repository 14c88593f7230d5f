// SPDX-License-Identifier: GPL-3.0-or-later
#include "language_model.h"

#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "fnv.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "resources.h"

namespace wf::local_backend {

// One copy of the model with the lock that keeps it to one thread at a time.
struct LanguageModel::Copy {
  std::mutex mutex;
  logmath_t* logmath = nullptr;
  ngram_model_t* model = nullptr;
  ~Copy() {
    if (model) ngram_model_free(model);
    if (logmath) logmath_free(logmath);
  }
};

namespace {

// log base of the model's scores: logmath with base 1.0001, so log10 x = score * log10(1.0001).
constexpr double kLog10PerUnit = 4.342727686266964e-05;

std::unique_ptr<LanguageModel::Copy> read_copy(const std::filesystem::path& path);

template <typename T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The bits needed to write numbers up to `most`.
int bits_for(std::uint32_t most) {
  int n = 0;
  for (; most; most >>= 1) ++n;
  return n;
}

}  // namespace

// pocketsphinx's binary trie of a trigram model, read in place. The file holds, little-endian:
//   "Trie Language Model", the order (one byte, 3), the counts of 1-, 2- and 3-grams (u32 each),
//   the quantisation (u32, 1: 16-bit codes) and its tables of 65536 floats: bigram probabilities,
//   bigram back-off weights, trigram probabilities;
//   the unigrams, one more than counted: probability and back-off weight (floats) and the first of
//   their bigrams (u32);
//   the bigrams, bit-packed: word, back-off code, probability code, first trigram; then the
//   trigrams: word, probability code. Both run backwards (a bigram "h w" sits under unigram w, a
//   trigram "h2 h1 w" under bigram "h1 w"), each run sorted by word, each array padded by 8 bytes;
//   the words, NUL-terminated, behind their total length (u32), in the order of their ids.
// The scores are in pocketsphinx's log units (base 1.0001) already.
struct LanguageModel::Trie {
  platform::MappedFile file;
  std::uint32_t counts[3] = {0, 0, 0};
  const char* tables = nullptr;  // bigram probabilities, bigram back-offs, trigram probabilities
  const char* unigrams = nullptr;
  const char* bigrams = nullptr;
  const char* trigrams = nullptr;
  int word_bits = 0, next_bits = 0, bigram_bits = 0, trigram_bits = 0;
  std::vector<std::uint32_t> word_start;  // offset of each word in the file
  std::vector<std::uint32_t> by_text;     // open addressing: id + 1, 0 for an empty slot
  std::uint32_t unknown = 0xffffffffu;    // the id of <UNK>, when the model has one

  static constexpr std::size_t kHead = 19 + 1 + 12 + 4;
  static constexpr std::size_t kTable = 65536 * 4;

  explicit Trie(const std::filesystem::path& path) : file(path) {}

  // False when the file is not a trie of this form or does not hold together.
  bool open() {
    const std::string_view b = file.bytes();
    if (b.size() < kHead || b.substr(0, 19) != "Trie Language Model" || b[19] != 3) return false;
    for (int i = 0; i < 3; ++i) counts[i] = load<std::uint32_t>(b.data() + 20 + 4 * i);
    if (load<std::uint32_t>(b.data() + 32) != 1) return false;
    if (counts[0] == 0 || counts[0] >= (1u << 25) || counts[1] >= (1u << 25) || counts[2] >= (1u << 25))
      return false;
    word_bits = bits_for(counts[0]);
    next_bits = bits_for(counts[2]);
    bigram_bits = word_bits + 32 + next_bits;
    trigram_bits = word_bits + 16;
    const std::uint64_t uni_size = (std::uint64_t{counts[0]} + 1) * 12;
    const std::uint64_t bi_size = ((1 + std::uint64_t{counts[1]}) * bigram_bits + 7) / 8 + 8;
    const std::uint64_t tri_size = ((1 + std::uint64_t{counts[2]}) * trigram_bits + 7) / 8 + 8;
    const std::uint64_t words_at = kHead + 3 * kTable + uni_size + bi_size + tri_size;
    if (b.size() < words_at + 4) return false;
    const std::uint32_t words_size = load<std::uint32_t>(b.data() + words_at);
    if (words_at + 4 + words_size != b.size()) return false;
    tables = b.data() + kHead;
    unigrams = tables + 3 * kTable;
    bigrams = unigrams + uni_size;
    trigrams = bigrams + bi_size;
    // Each unigram's run of bigrams lies inside the bigrams, in order.
    std::uint32_t previous = 0;
    for (std::uint32_t w = 0; w <= counts[0]; ++w) {
      const std::uint32_t next = load<std::uint32_t>(unigrams + 12 * std::size_t{w} + 8);
      if (next < previous || next > counts[1]) return false;
      previous = next;
    }
    // The words: exactly one per id.
    const char* words = b.data() + words_at + 4;
    word_start.reserve(counts[0]);
    std::uint32_t start = 0;
    for (std::uint32_t k = 0; k < words_size; ++k) {
      if (words[k] != '\0') continue;
      if (word_start.size() == counts[0]) return false;
      word_start.push_back(static_cast<std::uint32_t>(words_at + 4 + start));
      start = k + 1;
    }
    if (word_start.size() != counts[0] || start != words_size) return false;
    std::size_t slots = 16;
    while (slots < 2 * std::size_t{counts[0]}) slots *= 2;
    by_text.assign(slots, 0);
    for (std::uint32_t id = 0; id < counts[0]; ++id) {
      const std::string_view w = word(id);
      std::size_t at = fnv(w) & (slots - 1);
      while (by_text[at] != 0 && word(by_text[at] - 1) != w) at = (at + 1) & (slots - 1);
      if (by_text[at] == 0) by_text[at] = id + 1;
    }
    unknown = find("<UNK>");
    return true;
  }

  std::string_view word(std::uint32_t id) const {
    return std::string_view(file.bytes().data() + word_start[id]);
  }

  std::uint32_t find(std::string_view w) const {
    const std::size_t mask = by_text.size() - 1;
    for (std::size_t at = fnv(w) & mask; by_text[at] != 0; at = (at + 1) & mask)
      if (word(by_text[at] - 1) == w) return by_text[at] - 1;
    return 0xffffffffu;
  }

  static std::uint32_t bits(const char* base, std::uint64_t at, int n) {
    return static_cast<std::uint32_t>((load<std::uint64_t>(base + (at >> 3)) >> (at & 7)) &
                                      ((1ULL << n) - 1));
  }
  float table(int which, std::uint32_t code) const {
    return load<float>(tables + which * kTable + 4 * std::size_t{code});
  }
  float unigram_prob(std::uint32_t w) const { return load<float>(unigrams + 12 * std::size_t{w}); }
  float unigram_backoff(std::uint32_t w) const { return load<float>(unigrams + 12 * std::size_t{w} + 4); }
  std::uint32_t unigram_next(std::uint32_t w) const {
    return load<std::uint32_t>(unigrams + 12 * std::size_t{w} + 8);
  }

  // The entry of `word` among entries [begin, end) of a packed array, or -1.
  static std::int64_t search(const char* base, int entry_bits, int word_bits, std::uint32_t begin,
                             std::uint32_t end, std::uint32_t word) {
    while (begin < end) {
      const std::uint32_t mid = begin + (end - begin) / 2;
      const std::uint32_t w = bits(base, std::uint64_t{mid} * entry_bits, word_bits);
      if (w < word)
        begin = mid + 1;
      else if (w > word)
        end = mid;
      else
        return mid;
    }
    return -1;
  }
  // The bigram "h w", found under unigram w.
  std::int64_t bigram(std::uint32_t w, std::uint32_t h) const {
    return search(bigrams, bigram_bits, word_bits, unigram_next(w), unigram_next(w + 1), h);
  }

  // As pocketsphinx scores: the longest n-gram the model has, plus the back-off weights of the
  // histories it had to shorten, summed as floats and cut to whole units.
  std::int32_t score(std::uint32_t w, std::uint32_t h1, std::uint32_t h2, int n_hist) const {
    float p = unigram_prob(w);
    if (n_hist == 0) return static_cast<std::int32_t>(p);
    const float backoff1 = unigram_backoff(h1);
    float backoff2 = 0.0f;
    if (n_hist == 2)
      if (const std::int64_t c = bigram(h1, h2); c >= 0)
        backoff2 = table(1, bits(bigrams, static_cast<std::uint64_t>(c) * bigram_bits + word_bits, 16));
    const std::int64_t b = bigram(w, h1);
    if (b < 0) {
      p += backoff1;
      if (n_hist == 2) p += backoff2;
      return static_cast<std::int32_t>(p);
    }
    const std::uint64_t at = static_cast<std::uint64_t>(b) * bigram_bits + word_bits;
    p = table(0, bits(bigrams, at + 16, 16));
    if (n_hist == 1) return static_cast<std::int32_t>(p);
    // The run of trigrams under this bigram, held inside the array.
    std::uint32_t begin = bits(bigrams, at + 32, next_bits);
    std::uint32_t end = bits(bigrams, at + 32 + bigram_bits, next_bits);
    end = std::min(end, counts[2]);
    begin = std::min(begin, end);
    const std::int64_t t = search(trigrams, trigram_bits, word_bits, begin, end, h2);
    if (t < 0) return static_cast<std::int32_t>(p + backoff2);
    return static_cast<std::int32_t>(
        table(2, bits(trigrams, static_cast<std::uint64_t>(t) * trigram_bits + word_bits, 16)));
  }
};

LanguageModel::LanguageModel(const std::filesystem::path& path, Reading reading) : path_(path) {
  if (!std::filesystem::is_regular_file(path))
    throw LanguageModelError("language model not found: " + utf8(path));
  if (reading == Reading::mapped) {
    try {
      auto trie = std::make_unique<Trie>(path);
      if (trie->open()) {
        trie_ = std::move(trie);
        return;
      }
    } catch (const platform::FileError&) {
      // Not mappable here: read through pocketsphinx below.
    }
  }
  err_set_logfp(nullptr);  // the reader's progress lines stay out of the server log
  copies_[0] = read_copy(path);
  loaded_ = 1;
}

LanguageModel::~LanguageModel() = default;

namespace {

std::unique_ptr<LanguageModel::Copy> read_copy(const std::filesystem::path& path) {
  auto c = std::make_unique<LanguageModel::Copy>();
  c->logmath = logmath_init(1.0001, 0, 0);
  if (!c->logmath) throw LanguageModelError("cannot set up the language model's arithmetic");
  c->model = ngram_model_read(nullptr, platform::c_library_path(path).c_str(), NGRAM_AUTO, c->logmath);
  if (!c->model) throw LanguageModelError("cannot read the language model " + utf8(path));
  return c;
}

}  // namespace

LanguageModel::Copy& LanguageModel::lease(std::unique_lock<std::mutex>& lock) const {
  std::size_t n = loaded_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    std::unique_lock<std::mutex> l(copies_[i]->mutex, std::try_to_lock);
    if (l.owns_lock()) {
      lock = std::move(l);
      return *copies_[i];
    }
  }
  // All copies busy: read one more while there is room, else wait for this thread's usual copy.
  if (n < kCopies) {
    std::lock_guard g(load_mutex_);
    n = loaded_.load(std::memory_order_acquire);
    if (n < kCopies) {
      try {
        copies_[n] = read_copy(path_);
        lock = std::unique_lock<std::mutex>(copies_[n]->mutex);
        loaded_.store(n + 1, std::memory_order_release);
        return *copies_[n];
      } catch (const LanguageModelError&) {
        // Out of memory or the like: share the copies there are.
      }
    }
  }
  std::size_t i = std::hash<std::thread::id>{}(std::this_thread::get_id()) % n;
  lock = std::unique_lock<std::mutex>(copies_[i]->mutex);
  return *copies_[i];
}

std::int32_t LanguageModel::size() const {
  if (trie_) return static_cast<std::int32_t>(trie_->counts[0]);
  std::unique_lock<std::mutex> lock;
  Copy& c = lease(lock);
  return static_cast<std::int32_t>(ngram_model_get_counts(c.model)[0]);
}

std::string LanguageModel::word(std::int32_t id) const {
  if (trie_)
    return id >= 0 && static_cast<std::uint32_t>(id) < trie_->counts[0]
               ? std::string(trie_->word(static_cast<std::uint32_t>(id)))
               : std::string();
  std::unique_lock<std::mutex> lock;
  Copy& c = lease(lock);
  const char* w = ngram_word(c.model, id);
  return w ? w : "";
}

std::int32_t LanguageModel::id(const std::string& word) const {
  if (trie_) {
    const std::uint32_t id = trie_->find(word);
    return id == 0xffffffffu || id == trie_->unknown ? kUnknown : static_cast<std::int32_t>(id);
  }
  std::unique_lock<std::mutex> lock;
  Copy& c = lease(lock);
  std::int32_t wid = ngram_wid(c.model, word.c_str());
  return wid == ngram_unknown_wid(c.model) || wid < 0 ? kUnknown : wid;
}

float LanguageModel::score(std::int32_t word, std::int32_t h1, std::int32_t h2) const {
  if (word == kUnknown) return -8.0f;
  std::int32_t history[2] = {h1, h2};
  std::int32_t n_hist = h1 == kUnknown ? 0 : h2 == kUnknown ? 1 : 2;
  if (trie_) {
    const auto known = [this](std::int32_t id) {
      return id >= 0 && static_cast<std::uint32_t>(id) < trie_->counts[0];
    };
    if (!known(word)) return -8.0f;
    if (n_hist >= 1 && !known(h1)) n_hist = 0;
    if (n_hist == 2 && !known(h2)) n_hist = 1;
    const std::int32_t s = trie_->score(static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(h1),
                                        static_cast<std::uint32_t>(h2), n_hist);
    return static_cast<float>(s * kLog10PerUnit);
  }
  std::unique_lock<std::mutex> lock;
  Copy& c = lease(lock);
  std::int32_t used = 0;
  std::int32_t s = ngram_ng_score(c.model, word, history, n_hist, &used);
  return static_cast<float>(s * kLog10PerUnit);
}

}  // namespace wf::local_backend
