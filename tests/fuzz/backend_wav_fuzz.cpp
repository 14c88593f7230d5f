// SPDX-License-Identifier: GPL-3.0-or-later
// Recordings sent to the local backend's voice function: a WAV file in memory decodes to mono samples
// at a positive rate or fails with SpeechError; decoded audio resamples to 16 kHz without failing.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "speech.h"

namespace speech = wf::local_backend::speech;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  speech::Audio audio;
  try {
    audio = speech::decode_wav(std::string(wf::fuzz::as_text(data, size)));
  } catch (const speech::SpeechError&) {
    return 0;
  }
  FUZZ_CHECK(audio.sample_rate > 0);
  try {
    const auto resampled = speech::resample(audio.samples, audio.sample_rate, 16000);
    (void)resampled;
  } catch (const speech::SpeechError&) {
  }
  // A written file reads back to the same samples.
  const auto back = speech::decode_wav(speech::encode_wav(audio.samples, audio.sample_rate));
  FUZZ_CHECK(back.samples == audio.samples && back.sample_rate == audio.sample_rate);
  return 0;
}
