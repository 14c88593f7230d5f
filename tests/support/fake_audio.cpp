// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fake_audio.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "voice/base64.h"

namespace wf::test {
namespace {

// Fakes an audio device: a recording becomes a real temporary WAV file of computed samples, and a
// playback is copied into a list. One mutex guards the lists and counters that the audio code
// fills and the test reads. The test's hooks run outside that mutex, so they may block or call the
// getters.
std::string write_recording(const std::vector<float>& samples) {
  return voice::write_temp_wav(samples.data(), samples.size());
}

}  // namespace

std::vector<float> FakeAudioDevice::recording_samples(int n, std::size_t frames) {
  std::vector<float> samples(frames);
  // Recording 3 starts 0.03, -0.03, 0.03.
  for (std::size_t i = 0; i < frames; ++i) samples[i] = static_cast<float>(i % 2 ? -n : n) / 100.0f;
  return samples;
}

int FakeAudioDevice::interrupts() const {
  std::lock_guard lock(m_);
  return interrupts_;
}

void FakeAudioDevice::interrupt() {
  std::lock_guard lock(m_);
  ++interrupts_;
}

std::string FakeAudioDevice::record(std::size_t frames) {
  int n;
  {
    // The number is taken before the hook runs, so a recording whose hook throws still uses up its
    // number but leaves no path.
    std::lock_guard lock(m_);
    frames_.push_back(frames);
    n = static_cast<int>(frames_.size());
  }
  if (on_record) on_record(n);
  std::string path =
      write_recording(silent.count(n) ? std::vector<float>(frames, 0.0f) : recording_samples(n, frames));
  std::lock_guard lock(m_);
  paths_.push_back(path);
  return path;
}

void FakeAudioDevice::play(std::string_view pcm16, int samplerate) {
  Playback p{std::string(pcm16), samplerate};
  // The hook comes first: a playback whose hook throws is not kept.
  if (on_play) on_play(p);
  std::lock_guard lock(m_);
  played_.push_back(std::move(p));
}

std::vector<std::size_t> FakeAudioDevice::recorded_frames() const {
  std::lock_guard lock(m_);
  return frames_;
}

std::vector<std::string> FakeAudioDevice::recorded_paths() const {
  std::lock_guard lock(m_);
  return paths_;
}

std::vector<FakeAudioDevice::Playback> FakeAudioDevice::played() const {
  std::lock_guard lock(m_);
  return played_;
}

std::string FakeAudioDevice::recording_b64(int n, std::size_t frames) {
  const std::string path = write_recording(recording_samples(n, frames));
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the bytes are needed, so this file does not stay behind.
  std::filesystem::remove(path);
  return base64::encode(bytes);
}

}  // namespace wf::test
