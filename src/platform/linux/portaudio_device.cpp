// SPDX-License-Identifier: GPL-3.0-or-later
// Recording and playback on the default devices through PortAudio, recordings written by libsndfile.
#include "platform/linux/portaudio_device.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/audio_device.h"

namespace wf::platform::linux_os {
namespace {

using voice::AudioDevice;
using voice::AudioError;
using voice::CAPTURE_SAMPLE_RATE;

// ---------------------------------------------------------------- PortAudio start-up

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

std::string pa_message(PaError err) {
  std::string text = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText && *info->errorText)
      text += std::string(" (") + info->errorText + ")";
  }
  return text;
}

void check(PaError err, const char* what) {
  if (err != paNoError) throw AudioError(std::string(what) + ": " + pa_message(err));
}

// Starts PortAudio the first time it is needed. A failed start is tried again on the next use.
void ensure_portaudio() {
  static std::mutex m;
  static bool started = false;
  std::lock_guard lock(m);
  if (started) return;
  // ALSA and JACK write their own diagnostics to standard error while PortAudio probes the host
  // APIs (a missing JACK server is normal); the failures that matter reach us as error codes.
  snd_lib_error_set_handler(&quiet_alsa);
  jack_set_error_function(&quiet_jack);
  jack_set_info_function(&quiet_jack);
  check(Pa_Initialize(), "Could not start the audio system");
  started = true;
}

// ---------------------------------------------------------------- one recording or playback at a time

// The device is held by one recording or playback at a time. A newcomer ends the holder and any
// other newcomer still waiting, then takes the device once the holder has let it go.
class Gate {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  class Turn {
   public:
    Turn(Gate& gate, Flag flag, bool holds) : gate_(gate), flag_(std::move(flag)), holds_(holds) {}
    ~Turn() { release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // True once a later recording or playback has asked this one to end.
    bool ended() const { return flag_->load(); }
    void release() {
      if (holds_) gate_.leave();
      holds_ = false;
    }

   private:
    Gate& gate_;
    Flag flag_;
    bool holds_;
  };

  // Asks the holder and every waiting newcomer to end.
  void interrupt() {
    std::lock_guard lock(m_);
    if (holder_) *holder_ = true;
    for (auto& w : waiting_) *w = true;
    cv_.notify_all();
  }

  Turn enter() {
    std::unique_lock lock(m_);
    auto mine = std::make_shared<std::atomic<bool>>(false);
    if (holder_) *holder_ = true;
    for (auto& w : waiting_) *w = true;
    waiting_.push_back(mine);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holder_ || mine->load(); });
    std::erase(waiting_, mine);
    if (mine->load()) return Turn(*this, mine, false);
    holder_ = mine;
    return Turn(*this, mine, true);
  }

 private:
  void leave() {
    std::lock_guard lock(m_);
    holder_.reset();
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  Flag holder_;
  std::vector<Flag> waiting_;
};

// An open stream, aborted (when still active) and closed when it goes.
class Stream {
 public:
  explicit Stream(PaStream* s) : s_(s) {}
  ~Stream() {
    if (Pa_IsStreamActive(s_) == 1) Pa_AbortStream(s_);
    Pa_CloseStream(s_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  PaStream* get() const { return s_; }

 private:
  PaStream* s_;
};

Stream open_stream(bool input, PaSampleFormat format, int rate) {
  PaStreamParameters p{};
  p.device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
  const char* missing = input ? "No audio input device is available" : "No audio output device is available";
  if (p.device == paNoDevice) throw voice::NoAudioDevice(input, missing);
  const PaDeviceInfo* info = Pa_GetDeviceInfo(p.device);
  p.channelCount = 1;
  p.sampleFormat = format;
  p.suggestedLatency = info ? (input ? info->defaultHighInputLatency : info->defaultHighOutputLatency) : 0.1;
  PaStream* s = nullptr;
  const PaError err = Pa_OpenStream(&s, input ? &p : nullptr, input ? nullptr : &p, rate,
                                    paFramesPerBufferUnspecified, paClipOff, nullptr, nullptr);
  // A default device that names hardware which is not there (unplugged, no sound card).
  if (err == paDeviceUnavailable || err == paInvalidDevice)
    throw voice::NoAudioDevice(input, std::string(missing) + " (" + pa_message(err) + ")");
  check(err, input ? "Could not open the microphone" : "Could not open the speakers");
  return Stream(s);
}

class PortAudioDevice final : public AudioDevice {
 public:
  std::string record(std::size_t frames) override {
    std::vector<float> samples(frames);
    std::size_t got = 0;
    {
      Gate::Turn turn = gate_.enter();
      if (!turn.ended() && frames > 0) {
        ensure_portaudio();
        Stream stream = open_stream(true, paFloat32, CAPTURE_SAMPLE_RATE);
        check(Pa_StartStream(stream.get()), "Could not start the recording");
        // Short reads, so that a later recording or playback ends this one promptly.
        constexpr std::size_t kChunk = CAPTURE_SAMPLE_RATE / 20;
        while (got < frames && !turn.ended()) {
          std::size_t n = std::min(kChunk, frames - got);
          PaError err = Pa_ReadStream(stream.get(), samples.data() + got, static_cast<unsigned long>(n));
          if (err != paNoError && err != paInputOverflowed) check(err, "Recording failed");
          got += n;
        }
      }
    }
    return voice::write_temp_wav(samples.data(), got, CAPTURE_SAMPLE_RATE);
  }

  void play(std::string_view pcm16, int samplerate) override {
    Gate::Turn turn = gate_.enter();
    if (turn.ended()) return;
    std::vector<std::int16_t> samples(pcm16.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      auto lo = static_cast<std::uint8_t>(pcm16[2 * i]);
      auto hi = static_cast<std::uint8_t>(pcm16[2 * i + 1]);
      samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    ensure_portaudio();
    Stream stream = open_stream(false, paInt16, samplerate);
    check(Pa_StartStream(stream.get()), "Could not start the playback");
    const std::size_t chunk = std::max(1, samplerate / 20);
    std::size_t done = 0;
    while (done < samples.size() && !turn.ended()) {
      std::size_t n = std::min(chunk, samples.size() - done);
      PaError err = Pa_WriteStream(stream.get(), samples.data() + done, static_cast<unsigned long>(n));
      if (err != paNoError && err != paOutputUnderflowed) check(err, "Playback failed");
      done += n;
    }
    if (turn.ended()) {
      Pa_AbortStream(stream.get());
    } else {
      // Returns once the buffered samples have been played.
      check(Pa_StopStream(stream.get()), "Playback failed");
    }
  }

  void interrupt() override { gate_.interrupt(); }

 private:
  Gate gate_;
};

}  // namespace
}  // namespace wf::platform::linux_os

namespace wf::voice {

std::string write_temp_wav(const float* samples, std::size_t count, int samplerate) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) throw AudioError("Could not create a file for the recording: " + ec.message());
  std::string path = (dir / "wrenfold-rec-XXXXXX.wav").string();
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0)
    throw AudioError("Could not create a file for the recording: " + std::string(std::strerror(errno)));
  SF_INFO info{};
  info.samplerate = samplerate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!file) {
    std::string why = sf_strerror(nullptr);
    ::close(fd);
    ::unlink(path.c_str());
    throw AudioError("Could not write the recording: " + why);
  }
  // Without clipping, samples at or beyond full scale wrap around instead of saturating.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  sf_count_t written = sf_write_float(file, samples, static_cast<sf_count_t>(count));
  std::string why = written == static_cast<sf_count_t>(count) ? "" : sf_strerror(file);
  int closed = sf_close(file);
  if (why.empty() && closed != 0) why = sf_error_number(closed);
  if (!why.empty()) {
    ::unlink(path.c_str());
    throw AudioError("Could not write the recording: " + why);
  }
  return path;
}

}  // namespace wf::voice

namespace wf::platform::linux_os {

std::shared_ptr<voice::AudioDevice> portaudio_device() {
  static const std::shared_ptr<voice::AudioDevice> device = std::make_shared<PortAudioDevice>();
  return device;
}

}  // namespace wf::platform::linux_os
