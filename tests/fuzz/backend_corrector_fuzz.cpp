// The local backend's corrector: the same text gives the same correction, every change is reported,
// no word is lost but removed doubled words, and a text without letters comes
// back unchanged.
#include <algorithm>
#include <cstdint>
#include <string>

#include "corrector.h"
#include "fuzz/fuzz_support.h"

namespace {

std::unique_ptr<wf::backend::Corrector> g_corrector;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_corrector = std::make_unique<wf::backend::Corrector>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(wf::fuzz::as_text(data, size));
  const wf::backend::Correction c = g_corrector->correct(text);
  const wf::backend::Correction again = g_corrector->correct(text);
  FUZZ_CHECK(c.text == again.text && c.changes.size() == again.changes.size());

  std::size_t doubled = 0;
  for (const auto& change : c.changes) {
    if (change.kind == wf::backend::Change::Kind::doubled) {
      ++doubled;
      FUZZ_CHECK(change.to.empty());
    }
  }
  // A suggestion may be two words ("alot" -> "a lot"), never none.
  FUZZ_CHECK(wf::backend::count_words(c.text) + doubled >= wf::backend::count_words(text));
  if (c.changes.empty()) FUZZ_CHECK(c.text == text);
  const bool letters = std::any_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch & 0x80);
  });
  if (!letters) FUZZ_CHECK(c.text == text);
  return 0;
}
