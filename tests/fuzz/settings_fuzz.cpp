// SPDX-License-Identifier: GPL-3.0-or-later
// settings.json as found on disk: loading never fails the program, and what a save writes loads back
// to the same values and saves to the same bytes.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "storage/app_state.h"

namespace {

std::filesystem::path g_folder;

struct Values {
  std::string mode, check, voice;
  bool auto_fix;
  bool operator==(const Values&) const = default;
};

Values values_of(const wf::app_state::Store& s) {
  return {s.correction_mode(), s.hotkey_check(), s.hotkey_voice(), s.voice_auto_fix()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wf::fuzz::quiet_stdout();
  g_folder = wf::fuzz::private_data_folder();
  std::filesystem::create_directories(g_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = g_folder / "settings.json";
  wf::fuzz::write_bytes(path, wf::fuzz::as_text(data, size));

  wf::app_state::Store first(path);
  first.load();
  const Values read = values_of(first);
  first.save();
  const std::string saved = wf::fuzz::read_bytes(path);

  wf::app_state::Store second(path);
  second.load();
  second.save();
  FUZZ_CHECK(wf::fuzz::read_bytes(path) == saved);
  // Text that is not UTF-8 is written with replacement characters, so only UTF-8 values must come
  // back unchanged.
  const Values again = values_of(second);
  if (wf::fuzz::valid_utf8(read.mode) && wf::fuzz::valid_utf8(read.check) && wf::fuzz::valid_utf8(read.voice))
    FUZZ_CHECK(again == read);
  FUZZ_CHECK(again.auto_fix == read.auto_fix);
  return 0;
}
