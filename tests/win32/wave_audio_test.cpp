// SPDX-License-Identifier: GPL-3.0-or-later
// Recording and playback through waveIn/waveOut on Wine's ALSA driver. The Wine suite points ALSA
// at a configuration of its own (WF_WINE_AUDIO_DIR): playback goes into played.wav, capture reads
// capture.raw; with WF_WINE_AUDIO_NO_DEVICE set the default device is a card that is not there.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "platform/win32/wave_audio.h"
#include "win32/test_files.h"

using testing::HasSubstr;
using wf::platform::win32::wav_bytes;
using wf::platform::win32::WaveAudioDevice;
using wf::test::read_all;
using wf::voice::AudioError;
namespace fs = std::filesystem;

namespace {

// Each byte goes through unsigned char so that one above 0x7f is not sign-extended over the
// others, and the top byte is widened before its shift so that it cannot reach the sign bit of an
// int. The bytes 80 3e 00 00 give 0x3e80, which is 16000.
std::uint32_t u32(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
         static_cast<unsigned char>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                            << 8);
}

// The data chunk of a RIFF/WAVE file, after checking its format chunk.
std::string wav_data(const std::string& file, int rate, int channels) {
  // These checks are EXPECT, not ASSERT, because a fatal assertion needs a function that returns
  // void.
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  // The match also requires the format chunk to come first. Its body then starts at 20, which the
  // fixed offsets below rely on.
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16(file, 20), 1);  // PCM
  EXPECT_EQ(u16(file, 22), channels);
  EXPECT_EQ(u32(file, 24), static_cast<std::uint32_t>(rate));
  EXPECT_EQ(u16(file, 34), 16);
  // The walk starts at the format chunk itself, so its stored size decides the first step: with a
  // 16-byte body, 12 + 8 + 16 = 36. Chunks before the data are skipped.
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::uint32_t size = u32(file, at + 4);
    // substr stops at the end of the file if the stored size reaches past it.
    if (file.compare(at, 4, "data") == 0) return file.substr(at + 8, size);
    at += 8 + size;
  }
  ADD_FAILURE() << "no data chunk";
  return {};
}

// Wine maps the Unix root to drive Z:, so /tmp/a becomes Z:/tmp/a. An unset variable gives an
// empty path, which SetUp turns into a failure.
fs::path audio_dir() {
  const char* d = std::getenv("WF_WINE_AUDIO_DIR");
  return d ? fs::path(std::string("Z:") + d) : fs::path();
}

class WaveAudio : public testing::Test {
 protected:
  void SetUp() override {
    // The skip comes first, so a run without a device does not need the audio folder.
    if (std::getenv("WF_WINE_AUDIO_NO_DEVICE")) GTEST_SKIP() << "run without a sound device";
    ASSERT_FALSE(audio_dir().empty()) << "WF_WINE_AUDIO_DIR is not set";
  }
  WaveAudioDevice device;
};

}  // namespace

TEST(RiffWav, HeaderAndSamplesAreLittleEndianPcm16Mono) {
  const std::int16_t samples[] = {0, 1, -1, 32767, -32768};
  const std::string b = wav_bytes(samples, 5, 16000);
  ASSERT_EQ(b.size(), 44u + 10u);
  // The RIFF size leaves out its own first 8 bytes: 54 - 8 = 46.
  EXPECT_EQ(u32(b, 4), 36u + 10u);
  EXPECT_EQ(u32(b, 28), 32000u);  // bytes per second
  EXPECT_EQ(u16(b, 32), 2);       // block align
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32(b, 40), 10u);
  // The length is passed because the literal contains zero bytes, which would otherwise end it.
  EXPECT_EQ(b.substr(44), std::string("\x00\x00\x01\x00\xff\xff\xff\x7f\x00\x80", 10));
}

TEST_F(WaveAudio, PlaysPcmAt24000HzMonoIntact) {
  std::string pcm;
  for (int i = 0; i < 2400; ++i) {
    // A ramp from -30000 to 29700 that repeats every 200 samples and stays within 16 bits.
    const auto v = static_cast<std::int16_t>((i % 200) * 300 - 30000);
    pcm += static_cast<char>(v & 0xff);
    pcm += static_cast<char>((v >> 8) & 0xff);
  }
  pcm += std::string("\x00\x80", 2);  // the single sample -32768
  device.play(pcm, 24000);
  const std::string played = wav_data(read_all(audio_dir() / "played.wav"), 24000, 1);
  // A search, not an equality check, so other samples may surround the ones played.
  const auto at = played.find(pcm);
  EXPECT_NE(at, std::string::npos) << "the samples are not in the output, " << played.size()
                                   << " bytes played";
}

TEST_F(WaveAudio, EmptyAndOddInputs) {
  // An earlier test may have left this file, and the checks below rely on its absence.
  fs::remove(audio_dir() / "played.wav");
  device.play("", 24000);  // returns at once and opens no device
  EXPECT_FALSE(fs::exists(audio_dir() / "played.wav"));
  try {
    device.play("abc", 24000);
    ADD_FAILURE() << "no error";
  } catch (const AudioError& e) {
    EXPECT_THAT(e.what(), HasSubstr("even number of bytes"));
  }
  EXPECT_FALSE(fs::exists(audio_dir() / "played.wav"));
}

TEST_F(WaveAudio, RecordsTheAskedFramesAsA16000HzMonoWavFile) {
  for (std::size_t frames : {std::size_t{32000}, std::size_t{64000}}) {
    SCOPED_TRACE(frames);
    const std::string path = device.record(frames);
    const fs::path p = fs::u8path(path);
    EXPECT_EQ(p.extension(), ".wav");
    EXPECT_TRUE(p.filename().string().starts_with("wrenfold-rec-"));
    const std::string data = wav_data(read_all(p), 16000, 1);
    EXPECT_EQ(data.size(), frames * 2);
    fs::remove(p);
  }
  // Two short recordings in a row must get different names, or the second would overwrite the
  // first.
  const std::string a = device.record(160), b = device.record(160);
  EXPECT_NE(a, b);
  fs::remove(fs::u8path(a));
  fs::remove(fs::u8path(b));
}

TEST_F(WaveAudio, ANewOperationEndsTheRunningOne) {
  // Wine's driver runs ahead of real time, so a long recording is what can still be running.
  auto long_recording = std::async(std::launch::async, [&] { return device.record(16000 * 600); });
  // Gives the recording time to start, so that there is something for play to end.
  Sleep(300);
  const auto started = GetTickCount64();
  device.play(std::string(4800, '\0'), 24000);
  ASSERT_EQ(long_recording.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string path = long_recording.get();
  // The recording that was cut short must still be a readable file, with less than the 19,200,000
  // bytes asked for.
  EXPECT_LT(wav_data(read_all(fs::u8path(path)), 16000, 1).size(), 16000u * 600u * 2u);
  EXPECT_LT(GetTickCount64() - started, 10000u);
  fs::remove(fs::u8path(path));
}

TEST(WaveAudioNoDevice, RecordingAndPlaybackSayThereIsNoDevice) {
  if (!std::getenv("WF_WINE_AUDIO_NO_DEVICE")) GTEST_SKIP() << "run with a sound device";
  // A device of its own, since the WaveAudio fixture skips in exactly this setup.
  WaveAudioDevice device;
  try {
    // The 100 bytes are neither empty nor odd in number, so the call gets as far as opening the
    // device.
    device.play(std::string(100, '\0'), 24000);
    ADD_FAILURE() << "no error";
  } catch (const AudioError& e) {
    EXPECT_THAT(e.what(), HasSubstr("speakers"));
  }
  EXPECT_THROW(device.record(1600), AudioError);
}
