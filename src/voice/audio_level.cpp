// SPDX-License-Identifier: GPL-3.0-or-later
#include "voice/audio_level.h"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/audio_device.h"

namespace wf::voice {
namespace {

// Measures how loud a WAV file in memory is. parse walks its chunks and returns the format with a
// view of the samples; measure_wav mixes the channels, computes a level per window and counts the
// voiced ones, and is_silence judges their total. le32 and le16 do not check bounds, so their
// callers make sure the bytes are there. Malformed input ends in not_wav, which throws.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                            << 8);
}

[[noreturn]] void not_wav(const char* why) {
  throw AudioError(std::string("Not a 16-bit PCM WAV recording: ") + why);
}

struct Pcm {
  int channels = 0;
  int rate = 0;
  // Views the bytes given to parse, so it is valid only as long as they are.
  std::string_view data;
};

Pcm parse(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") not_wav("no RIFF/WAVE header");
  Pcm pcm;
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view id = b.substr(at, 4);
    const std::size_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    const std::size_t available = b.size() - body;
    if (id == "fmt ") {
      // The fields read below reach up to byte 15 of the chunk, so both the claimed and the actual
      // size must cover 16 bytes.
      if (size < 16 || available < 16) not_wav("short format chunk");
      const std::uint16_t tag = le16(b, body);
      pcm.channels = le16(b, body + 2);
      pcm.rate = static_cast<int>(le32(b, body + 4));
      const std::uint16_t bits = le16(b, body + 14);
      // The lower limit on the rate also keeps the window in measure_wav at 20 samples or more; a
      // window of zero would never advance its loop.
      if ((tag != 1 && tag != 0xFFFE) || bits != 16 || pcm.channels < 1 || pcm.rate < 1000)
        not_wav("not 16-bit PCM");
      have_format = true;
    } else if (id == "data") {
      if (!have_format) not_wav("data before the format");
      // A file whose sizes were never finalised claims more than there is: take what is there.
      pcm.data = b.substr(body, std::min(size, available));
      return pcm;
    }
    // A chunk that claims to run past the end leaves no place to look for another.
    if (size > available) break;
    // Chunks are padded to an even length, so one of 5 bytes takes up 6.
    at = body + size + (size & 1);
  }
  not_wav("no data chunk");
}

}  // namespace

Loudness measure_wav(const std::string& wav_bytes, double threshold_dbfs) {
  const Pcm pcm = parse(wav_bytes);
  const std::size_t frame_bytes = static_cast<std::size_t>(pcm.channels) * 2;
  // Rounds down, which leaves out an incomplete last frame.
  const std::size_t frames = pcm.data.size() / frame_bytes;
  const std::size_t window = static_cast<std::size_t>(pcm.rate) / 50;  // 20 ms
  Loudness out;
  std::vector<double> mono(window);
  std::size_t voiced_windows = 0;
  // Only full windows are measured: at 44100 Hz a window has 882 frames, so of 1000 frames the
  // last 118 are ignored.
  for (std::size_t start = 0; start + window <= frames; start += window) {
    double mean = 0.0;
    for (std::size_t i = 0; i < window; ++i) {
      double sum = 0.0;
      for (int c = 0; c < pcm.channels; ++c)
        sum += static_cast<std::int16_t>(le16(pcm.data, (start + i) * frame_bytes + 2 * c));
      // Averages the channels and scales to the range from -1 to just under 1, where full scale is
      // 0 dB.
      mono[i] = sum / pcm.channels / 32768.0;
      mean += mono[i];
    }
    // Subtracting the mean removes a constant offset, which would otherwise make a silent
    // microphone look loud.
    mean /= static_cast<double>(window);
    double energy = 0.0;
    for (double v : mono) energy += (v - mean) * (v - mean);
    const double rms = std::sqrt(energy / static_cast<double>(window));
    // An rms of 0.1 gives -20 dB. Zero has no logarithm and gets the floor that Loudness starts
    // with.
    const double level = rms > 0.0 ? 20.0 * std::log10(rms) : -200.0;
    if (level > out.loudest_frame_dbfs) out.loudest_frame_dbfs = level;
    if (level >= threshold_dbfs) ++voiced_windows;
  }
  out.voiced_seconds = static_cast<double>(voiced_windows) * 0.02;
  return out;
}

// Four voiced windows (0.08 s) are still silence and five are not, whether or not they are
// adjacent.
bool is_silence(const Loudness& loudness) {
  // Compared with a little slack: 5 frames of 0.02 s add up to just under 0.1 in floating point.
  return loudness.voiced_seconds + 1e-9 < MIN_VOICED_SECONDS;
}

}  // namespace wf::voice
