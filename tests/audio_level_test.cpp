// SPDX-License-Identifier: GPL-3.0-or-later
// Telling a silent recording from speech, on WAV files written as the recorder writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "platform/audio_device.h"
#include "platform/tray.h"
#include "voice/audio_level.h"

namespace {

using wf::voice::is_silence;
using wf::voice::measure_wav;

void put(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 16 kHz mono 16-bit WAV of the samples, laid out as the recorder's libsndfile writes it.
std::string wav_of(const std::vector<float>& samples) {
  std::string data;
  for (float f : samples) {
    const long v = std::lround(std::clamp(f, -1.0f, 1.0f) * 32767.0f);
    put(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
  }
  std::string w = "RIFF";
  put(w, static_cast<std::uint32_t>(36 + data.size()), 4);
  w += "WAVEfmt ";
  put(w, 16, 4);
  put(w, 1, 2);      // PCM
  put(w, 1, 2);      // mono
  put(w, 16000, 4);  // rate
  put(w, 32000, 4);  // bytes per second
  put(w, 2, 2);      // block
  put(w, 16, 2);     // bits
  w += "data";
  put(w, static_cast<std::uint32_t>(data.size()), 4);
  return w + data;
}

// Four seconds: `offset` everywhere, plus a 440 Hz tone at `level_db` from `start` for `seconds`.
std::vector<float> recording(double level_db, double start, double seconds, float offset = 0.0f) {
  std::vector<float> s(4 * 16000, offset);
  const double amplitude = std::pow(10.0, level_db / 20.0) * std::sqrt(2.0);  // RMS at level_db
  for (std::size_t i = static_cast<std::size_t>(start * 16000);
       i < static_cast<std::size_t>((start + seconds) * 16000) && i < s.size(); ++i)
    s[i] += static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0));
  return s;
}

TEST(AudioLevel, SilenceAndSpeechAtTheThreshold) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool silence;
  };
  const std::vector<Case> cases = {
      {"digital silence", std::vector<float>(64000, 0.0f), true},
      {"a microphone's offset alone", recording(-200, 0, 0, 0.02f), true},
      {"a noise floor at -60 dBFS", recording(-60, 0, 4), true},
      {"just under the threshold throughout", recording(-50.5, 0, 4), true},
      {"a click of 60 ms", recording(-20, 1.0, 0.06), true},
      {"a short word at -45 dBFS", recording(-45, 1.0, 0.3), false},
      {"speech over an offset", recording(-30, 0.5, 1.0, 0.02f), false},
      {"0.1 s at the threshold", recording(-49.5, 1.0, 0.1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_silence(measure_wav(wav_of(c.samples))), c.silence);
  }
  EXPECT_NEAR(measure_wav(wav_of(recording(-30, 0, 4))).loudest_frame_dbfs, -30.0, 0.2);
}

TEST(AudioLevel, BytesThatAreNoPcmWavAreRefused) {
  const std::string good = wav_of(recording(-30, 0, 1));
  std::string float_format = good;
  float_format[20] = 3;  // WAVE_FORMAT_IEEE_FLOAT
  for (const std::string& bad :
       {std::string(), std::string("RIFF1234WAVE"), good.substr(0, 30), float_format})
    EXPECT_THROW(measure_wav(bad), wf::voice::AudioError);
  // A file whose sizes were never finalised is measured as far as it goes.
  std::string unfinished = good;
  for (int i = 40; i < 44; ++i) unfinished[i] = '\xff';
  EXPECT_FALSE(is_silence(measure_wav(unfinished)));
}

TEST(TrayImages, TheListeningImageKeepsTheIconAndAddsARedDot) {
  wf::platform::Image icon{22, 22, std::vector<std::uint8_t>(22 * 22 * 4, 0x40)};
  const auto listening = wf::platform::listening_image(icon);
  ASSERT_EQ(listening.width, 22);
  ASSERT_EQ(listening.rgba.size(), icon.rgba.size());
  auto px = [&](int x, int y) { return &listening.rgba[(y * 22 + x) * 4]; };
  EXPECT_EQ(px(2, 2)[0], 0x40);  // the top left is the icon's own
  const auto* centre = px(16, 16);
  EXPECT_EQ((int)centre[0], 0xE5);
  EXPECT_EQ((int)centre[1], 0x39);
  // An image of the wrong size comes back as it was.
  wf::platform::Image broken{10, 10, std::vector<std::uint8_t>(7, 1)};
  EXPECT_EQ(wf::platform::listening_image(broken).rgba, broken.rgba);
}

TEST(TrayImages, TheHeardImageKeepsTheIconAndAddsAGreenCheck) {
  for (int size : {16, 22, 32, 64}) {
    SCOPED_TRACE(size);
    wf::platform::Image icon{size, size, std::vector<std::uint8_t>(size * size * 4, 0x40)};
    const auto heard = wf::platform::heard_image(icon);
    ASSERT_EQ(heard.rgba.size(), icon.rgba.size());
    int green = 0, white = 0, own = 0;
    for (std::size_t i = 0; i < heard.rgba.size(); i += 4) {
      const auto* p = &heard.rgba[i];
      if (p[0] == 0x2E && p[1] == 0x9E && p[2] == 0x4F)
        ++green;
      else if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF)
        ++white;
      else if (p[0] == 0x40)
        ++own;
    }
    EXPECT_EQ(heard.rgba[0], 0x40);      // the top left is the icon's own
    EXPECT_GT(green, size * size / 20);  // a disc that reads at tray sizes
    EXPECT_GT(white, size / 2);          // the check mark and the ring
    EXPECT_GT(own, size * size / 2);     // most of the icon stays
  }
  wf::platform::Image broken{10, 10, std::vector<std::uint8_t>(7, 1)};
  EXPECT_EQ(wf::platform::heard_image(broken).rgba, broken.rgba);
}

}  // namespace
