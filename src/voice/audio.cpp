// SPDX-License-Identifier: GPL-3.0-or-later
// record_audio and play_pcm16 over the current sound device.
#include <cmath>
#include <mutex>

#include "platform/audio_device.h"
#include "storage/config.h"
#include "voice/voice.h"

namespace wf::voice {
namespace {

// Picks the sound device in use and hands it recordings and playback once their arguments are
// checked. The mutex guards both pointers but is not held while a device works; the shared_ptr
// from audio_device() keeps a device alive if it is replaced meanwhile.
std::mutex g_device_mutex;
std::shared_ptr<AudioDevice> g_platform_device;  // the executable's real device
std::shared_ptr<AudioDevice> g_replacement;      // set_audio_device's

}  // namespace

void set_platform_audio_device(std::shared_ptr<AudioDevice> device) {
  std::lock_guard lock(g_device_mutex);
  g_platform_device = std::move(device);
}

std::shared_ptr<AudioDevice> audio_device() {
  std::lock_guard lock(g_device_mutex);
  // The replacement goes first; setting it to null brings the platform's device back.
  if (g_replacement) return g_replacement;
  if (g_platform_device) return g_platform_device;
  throw AudioError("No audio device is available");
}

void set_audio_device(std::shared_ptr<AudioDevice> device) {
  std::lock_guard lock(g_device_mutex);
  g_replacement = std::move(device);
}

std::string record_audio(std::optional<double> seconds) {
  double length = (!seconds || *seconds == 0) ? config::RECORD_SECONDS : *seconds;
  // Checked before the conversion below, which is undefined for a negative or NaN value.
  if (!std::isfinite(length) || length < 0)
    throw AudioError("A recording needs a positive length in seconds");
  auto frames = static_cast<std::size_t>(std::floor(length * CAPTURE_SAMPLE_RATE));
  return audio_device()->record(frames);
}

void play_pcm16(const std::string& audio_bytes, int samplerate) {
  // Nothing to play succeeds at once, before the sample rate is checked or a device is needed.
  if (audio_bytes.empty()) return;
  if (audio_bytes.size() % 2 != 0)
    throw AudioError("Audio to play must be whole 16-bit samples, got " + std::to_string(audio_bytes.size()) +
                     " bytes");
  if (samplerate <= 0) throw AudioError("Invalid sample rate " + std::to_string(samplerate));
  audio_device()->play(audio_bytes, samplerate);
}
}  // namespace wf::voice
