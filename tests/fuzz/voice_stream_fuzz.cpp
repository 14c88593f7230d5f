// SPDX-License-Identifier: GPL-3.0-or-later
// The streamed speak-mode answer, one line per input line. Only VoiceResponseError escapes, and what
// was gathered only grows.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "voice/voice_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = wf::fuzz::as_text(data, size);
  wf::voice::SpokenAnswerReader reader;
  while (true) {
    const auto end = rest.find('\n');
    const std::string transcript = reader.transcript();
    const std::string audio = reader.audio();
    try {
      reader.feed(rest.substr(0, end));
    } catch (const wf::voice::VoiceResponseError&) {
      return 0;  // the read ends here
    }
    FUZZ_CHECK(reader.transcript().starts_with(transcript));
    FUZZ_CHECK(reader.audio().starts_with(audio));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
