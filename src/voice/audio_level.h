// SPDX-License-Identifier: GPL-3.0-or-later
// How loud a recording is, so that a recording of a silent microphone is told apart from speech.
// A recording is cut into 20 ms frames; a frame is voiced when its level (RMS with the frame's mean
// taken out, in dB below full scale) reaches SILENCE_THRESHOLD_DBFS, and a recording is silence when
// less than MIN_VOICED_SECONDS of it is voiced. The figures are measured (bench/silence_levels).
#pragma once
#include <string>

namespace wf::voice {

inline constexpr double SILENCE_THRESHOLD_DBFS = -50.0;
inline constexpr double MIN_VOICED_SECONDS = 0.1;

struct Loudness {
  double loudest_frame_dbfs = -200.0;  // the level of the loudest frame; -200 for digital silence
  double voiced_seconds = 0.0;         // how long the frames at or above the threshold last
};

// Measures a 16-bit PCM WAV file held in memory (several channels are mixed). Throws AudioError for
// bytes that are not such a file.
Loudness measure_wav(const std::string& wav_bytes, double threshold_dbfs = SILENCE_THRESHOLD_DBFS);
bool is_silence(const Loudness& loudness);

}  // namespace wf::voice
