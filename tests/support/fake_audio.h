// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the microphone and speakers in tests of the voice command: recordings are real
// WAV files of known samples (recording n alternates between +n / 100 and -n / 100, a level well
// above silence; the recordings named in `silent` hold zeros), and every playback is kept.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace wf::test {

class FakeAudioDevice : public voice::AudioDevice {
 public:
  struct Playback {
    std::string pcm;
    int samplerate = 0;
  };

  std::string record(std::size_t frames) override;
  void play(std::string_view pcm16, int samplerate) override;

  // Runs at the start of each recording (1-based number) or playback; may throw or wait.
  std::function<void(int n)> on_record;
  std::function<void(const Playback&)> on_play;
  // Recordings (1-based numbers) of a silent microphone.
  std::set<int> silent;
  // Times interrupt() was called.
  int interrupts() const;
  void interrupt() override;

  std::vector<std::size_t> recorded_frames() const;
  std::vector<std::string> recorded_paths() const;
  std::vector<Playback> played() const;

  // The base64 text of recording n of the given length, as the voice command sends it.
  static std::string recording_b64(int n, std::size_t frames = 64000);
  // The samples of recording n.
  static std::vector<float> recording_samples(int n, std::size_t frames);

 private:
  mutable std::mutex m_;
  std::vector<std::size_t> frames_;
  std::vector<std::string> paths_;
  std::vector<Playback> played_;
  int interrupts_ = 0;
};

// Puts a fake device in place for the life of the object, then the PortAudio device back.
class ScopedAudioDevice {
 public:
  ScopedAudioDevice() : device(std::make_shared<FakeAudioDevice>()) { voice::set_audio_device(device); }
  ~ScopedAudioDevice() { voice::set_audio_device(nullptr); }
  ScopedAudioDevice(const ScopedAudioDevice&) = delete;
  ScopedAudioDevice& operator=(const ScopedAudioDevice&) = delete;
  FakeAudioDevice* operator->() const { return device.get(); }

  std::shared_ptr<FakeAudioDevice> device;
};

}  // namespace wf::test
