// SPDX-License-Identifier: GPL-3.0-or-later
// Speech for the local backend: synthesis with espeak-ng, resampling with libsamplerate, WAV reading
// and writing with libsndfile, and recognition of short spoken answers with pocketsphinx against a
// small grammar. Each engine is set up on first use and used under its own lock.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "resources.h"

namespace wf::local_backend::speech {

class SpeechError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Samples = std::vector<std::int16_t>;

// The data the engines read (the acoustic model, the dictionary and espeak-ng's data folder). Takes
// effect when called before an engine's first use; without it they use default_resources().
void use_resources(const Resources& resources);

// The text spoken by espeak-ng (American English), as mono 16-bit samples at `sample_rate`.
Samples synthesize(const std::string& text, int sample_rate);
// Mono 16-bit samples converted from one rate to another.
Samples resample(const Samples& in, int from_rate, int to_rate);

struct Audio {
  Samples samples;  // mono
  int sample_rate = 0;
};
// Reads a WAV file held in memory; several channels are mixed down. Throws SpeechError.
Audio decode_wav(const std::string& bytes);
// A 16-bit mono WAV file.
std::string encode_wav(const Samples& samples, int sample_rate);

// The answer heard in a recording at 16000 Hz, as the grammar's words in lower case ("yes please",
// "fix it", ...); empty when nothing was recognised.
std::string recognise_answer(const Samples& samples_16k);

}  // namespace wf::local_backend::speech
