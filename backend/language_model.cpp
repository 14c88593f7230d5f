// SPDX-License-Identifier: GPL-3.0-or-later
#include "language_model.h"

#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/files.h"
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

}  // namespace

LanguageModel::LanguageModel(const std::filesystem::path& path) : path_(path) {
  if (!std::filesystem::is_regular_file(path))
    throw LanguageModelError("language model not found: " + utf8(path));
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
  std::unique_lock<std::mutex> lock;
  Copy& c = lease(lock);
  return static_cast<std::int32_t>(ngram_model_get_counts(c.model)[0]);
}

std::string LanguageModel::word(std::int32_t id) const {
  std::unique_lock<std::mutex> lock;
  Copy& c = lease(lock);
  const char* w = ngram_word(c.model, id);
  return w ? w : "";
}

std::int32_t LanguageModel::id(const std::string& word) const {
  std::unique_lock<std::mutex> lock;
  Copy& c = lease(lock);
  std::int32_t wid = ngram_wid(c.model, word.c_str());
  return wid == ngram_unknown_wid(c.model) || wid < 0 ? kUnknown : wid;
}

float LanguageModel::score(std::int32_t word, std::int32_t h1, std::int32_t h2) const {
  if (word == kUnknown) return -8.0f;
  std::int32_t history[2] = {h1, h2};
  std::int32_t n_hist = h1 == kUnknown ? 0 : h2 == kUnknown ? 1 : 2;
  std::unique_lock<std::mutex> lock;
  Copy& c = lease(lock);
  std::int32_t used = 0;
  std::int32_t s = ngram_ng_score(c.model, word, history, n_hist, &used);
  return static_cast<float>(s * kLog10PerUnit);
}

}  // namespace wf::local_backend
