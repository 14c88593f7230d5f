// SPDX-License-Identifier: GPL-3.0-or-later
// The local backend's corrector: only TextTooLong escapes (above the word limit); the same text
// gives the same correction; every change is reported; no word is lost but removed doubled words and
// words joined into one, each reported; a text without letters comes back unchanged.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "corrector.h"
#include "fuzz/fuzz_support.h"

namespace lb = wf::local_backend;

namespace {

std::unique_ptr<lb::Corrector> g_corrector;
// Generous, so that a slow (instrumented) run does not cut the correction short.
constexpr std::chrono::milliseconds kBudget{60000};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_corrector = std::make_unique<lb::Corrector>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(wf::fuzz::as_text(data, size));
  lb::Correction c;
  try {
    c = g_corrector->correct(text, kBudget);
  } catch (const lb::TextTooLong&) {
    FUZZ_CHECK(lb::count_words(text) > lb::kMaxWords);
    return 0;
  }
  FUZZ_CHECK(lb::count_words(text) <= lb::kMaxWords);
  if (!c.out_of_time) {
    const lb::Correction again = g_corrector->correct(text, kBudget);
    FUZZ_CHECK(again.out_of_time || (c.text == again.text && c.changes.size() == again.changes.size()));
  }

  // Words that go are reported: a removed doubled word, two words joined into one.
  std::size_t gone = 0;
  for (const auto& change : c.changes) {
    if (change.kind == lb::Change::Kind::doubled) FUZZ_CHECK(change.to.empty());
    const std::size_t from = lb::count_words(change.from), to = lb::count_words(change.to);
    if (from > to) gone += from - to;
  }
  // A correction may be two words ("alot" -> "a lot"), never none.
  FUZZ_CHECK(lb::count_words(c.text) + gone >= lb::count_words(text));
  if (c.changes.empty()) FUZZ_CHECK(c.text == text);
  const bool letters = std::any_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch & 0x80);
  });
  if (!letters) FUZZ_CHECK(c.text == text);
  return 0;
}
