// SPDX-License-Identifier: GPL-3.0-or-later
// The sound devices behind record_audio and play_pcm16. The platform library provides the real one
// (PortAudio on Linux); tests of the conversation put a device of their own in its place.
#pragma once
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wf::voice {

// A recording or a playback failed: no device, a refused format, a file that could not be written.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// There is no microphone (input) or no speaker (output) to record from or play on.
class NoAudioDevice : public AudioError {
 public:
  NoAudioDevice(bool input, const std::string& message) : AudioError(message), input_(input) {}
  bool input() const { return input_; }

 private:
  bool input_;
};

// What the user is told when a microphone (input) or a speaker is missing.
inline const char* no_audio_device_text(bool input) {
  return input ? "No microphone is available. Connect one to ask Wrenfold about your text."
               : "No speaker is available. Connect speakers or headphones to hear Wrenfold's answers.";
}

inline constexpr int CAPTURE_SAMPLE_RATE = 16000;

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Captures `frames` mono frames at CAPTURE_SAMPLE_RATE and returns the path of a new temporary
  // WAV file (16-bit PCM, mono, 16000 Hz) that holds them. Blocks until done.
  virtual std::string record(std::size_t frames) = 0;
  // Plays 16-bit signed little-endian mono samples (an even, non-zero number of bytes) at the given
  // rate. Blocks until the last sample has been played.
  virtual void play(std::string_view pcm16, int samplerate) = 0;
  // Ends the recording or playback that runs now, if any; its caller returns as if a new one had
  // started. Callable from any thread.
  virtual void interrupt() {}
};

// The device that record_audio and play_pcm16 use: the one set_audio_device put in place, else
// the platform's (set by the executable at start). Throws AudioError when there is none.
std::shared_ptr<AudioDevice> audio_device();
// Replaces the device; nullptr puts the platform's device back.
void set_audio_device(std::shared_ptr<AudioDevice> device);
// The platform's own device; set once at start.
void set_platform_audio_device(std::shared_ptr<AudioDevice> device);

// Writes float samples (full scale -1.0 to +1.0, clipped beyond) as a new temporary WAV file,
// 16-bit PCM, mono, at the given rate, named "wrenfold-rec-XXXXXX.wav" in the temporary folder.
// Returns its path; on failure nothing is left behind. Provided by the platform library.
std::string write_temp_wav(const float* samples, std::size_t count, int samplerate = CAPTURE_SAMPLE_RATE);

}  // namespace wf::voice
