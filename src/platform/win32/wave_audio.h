// SPDX-License-Identifier: GPL-3.0-or-later
// Recording and playback on Windows through waveIn and waveOut (the default devices, WAVE_MAPPER):
// recording 16000 Hz mono 16-bit PCM into a new temporary WAV file written by a small RIFF writer,
// playback of 16-bit mono PCM at the given rate. One operation runs at a time: starting one ends the
// one that runs (waveInReset / waveOutReset), whose caller then returns at once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_device.h"

namespace wf::platform::win32 {

class WaveAudioDevice : public voice::AudioDevice {
 public:
  // Throws voice::AudioError (no input device, a refused format, a file that cannot be written).
  std::string record(std::size_t frames) override;
  void play(std::string_view pcm16, int samplerate) override;
};

// The bytes of a RIFF/WAVE file: PCM, 16-bit, mono, at `samplerate`.
std::string wav_bytes(const std::int16_t* samples, std::size_t count, int samplerate);
// A new file "wrenfold-rec-XXXXXX.wav" in the temporary folder (GetTempPathW) holding the samples,
// created exclusively with a random name; returns its path as UTF-8. Nothing is left behind on
// failure. Throws voice::AudioError.
std::string write_temp_wav16(const std::int16_t* samples, std::size_t count, int samplerate);

}  // namespace wf::platform::win32
