// SPDX-License-Identifier: GPL-3.0-or-later
// Recording and playback through real PortAudio streams. The test process gets an ALSA
// configuration of its own before PortAudio first starts: the default capture device reads known
// float samples from a file, and the default playback device pipes into a stand-in speaker
// (tests/tools/test_speaker.cpp) that stores each playback as a WAV file at a limited byte rate.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "platform/linux/portaudio_device.h"
#include "support/alsa_config.h"
#include "support/temp_dir.h"
#include "voice/base64.h"
#include "voice/voice.h"
#include "voice/voice_query.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCaptureFrames = 6 * 16000;  // longer than any recording below
constexpr int kSpeakerBytesPerSecond = 1'000'000;

// The known microphone input: a spread of values over the whole range, and every 997th sample
// beyond full scale (which must saturate, not wrap around).
float capture_sample(std::size_t i) {
  if (i % 997 == 0) return (i / 997) % 2 ? 1.5f : -1.5f;
  return static_cast<float>(static_cast<int>((i * 7919) % 65536) - 32768) / 32768.0f;
}

class AlsaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    wf::voice::set_platform_audio_device(wf::platform::linux_os::portaudio_device());
    dir_ = std::make_unique<wf::test::TempDir>();
    const fs::path d = dir_->path();
    std::vector<float> samples(kCaptureFrames);
    for (std::size_t i = 0; i < kCaptureFrames; ++i) samples[i] = capture_sample(i);
    wf::test::alsa::write_float32_raw(d / "capture.raw", samples);
    fs::create_directories(d / "home");
    fs::create_directories(d / "tmp");
    fs::create_directories(d / "speaker");
    const std::string conf = wf::test::alsa::config_text(d / "capture.raw", WF_TEST_SPEAKER,
                                                         d / "speaker" / "play", kSpeakerBytesPerSecond);
    // A child run of this binary (see NoDevice below) gets a default device on a card that is not
    // there, as on a machine without sound hardware.
    const bool no_device = std::getenv("WF_AUDIO_TEST_NO_DEVICE") != nullptr;
    wf::test::write_file(d / "asound.conf", no_device ? wf::test::alsa::missing_card_config_text() : conf);
    ::setenv("ALSA_CONFIG_PATH", (d / "asound.conf").c_str(), 1);
    ::setenv("HOME", (d / "home").c_str(), 1);
    ::setenv("TMPDIR", (d / "tmp").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

  static fs::path dir() { return instance->dir_->path(); }
  static AlsaEnvironment* instance;

 private:
  std::unique_ptr<wf::test::TempDir> dir_;
};

AlsaEnvironment* AlsaEnvironment::instance = [] {
  auto env = std::make_unique<AlsaEnvironment>();
  AlsaEnvironment* raw = env.get();
  ::testing::AddGlobalTestEnvironment(env.release());  // gtest owns its environments
  return raw;
}();

fs::path temp_folder() {
  return AlsaEnvironment::dir() / "tmp";
}

std::set<fs::path> speaker_files() {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator(AlsaEnvironment::dir() / "speaker")) out.insert(e.path());
  return out;
}

// The playback files that appeared since `before`, oldest first (their names count up).
std::vector<fs::path> new_speaker_files(const std::set<fs::path>& before) {
  std::vector<fs::path> out;
  for (const auto& p : speaker_files())
    if (!before.count(p)) out.push_back(p);
  return out;
}

struct WavInfo {
  int channels = 0;
  int samplerate = 0;
  int format = 0;
  std::vector<std::int16_t> samples;
};

WavInfo read_wav(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot open " + p.string() + ": " + sf_strerror(nullptr));
  WavInfo w{info.channels, info.samplerate, info.format, {}};
  w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_short(f, w.samples.data(), static_cast<sf_count_t>(w.samples.size()));
  sf_close(f);
  return w;
}

WavInfo read_wav_bytes(const std::string& bytes) {
  fs::path p = AlsaEnvironment::dir() / "decoded.wav";
  wf::test::write_file(p, bytes);
  WavInfo w = read_wav(p);
  fs::remove(p);
  return w;
}

// The recording holds the captured samples, converted to 16 bits and saturated beyond full scale.
void expect_captured(const WavInfo& w, std::size_t frames) {
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.samplerate, 16000);
  EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(w.samples.size(), frames);
  int mismatches = 0;
  for (std::size_t i = 0; i < frames && mismatches < 5; ++i) {
    float x = capture_sample(i);
    bool ok = x >= 1.0f    ? w.samples[i] == 32767
              : x <= -1.0f ? w.samples[i] == -32768
                           : std::abs(w.samples[i] - x * 32768.0f) <= 1.5f;
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << "sample " << i << ": captured " << x << ", recorded " << w.samples[i];
    }
  }
}

// The samples of the data chunk that the speaker received, as bytes.
std::string played_bytes(const fs::path& p) {
  std::string all = wf::test::read_file(p);
  return all.size() >= 44 ? all.substr(44) : std::string();
}

void wait_until_playing(const std::set<fs::path>& before) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto files = new_speaker_files(before);
    if (!files.empty() && fs::file_size(files.front()) > 44 + 65536) return;
    if (std::chrono::steady_clock::now() > deadline) FAIL() << "the playback never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string pattern_pcm(std::size_t bytes) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return s;
}

// ---------------------------------------------------------------- recording

struct LengthCase {
  std::optional<double> seconds;
  std::size_t frames;
};
void PrintTo(const LengthCase& c, std::ostream* os) {
  if (c.seconds)
    *os << *c.seconds << " s";
  else
    *os << "no length";
}

class RecordingLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(RecordingLength, WritesMono16BitWavOfWholeFrames) {
  const std::string path = wf::voice::record_audio(GetParam().seconds);
  EXPECT_TRUE(path.ends_with(".wav")) << path;
  EXPECT_EQ(fs::path(path).parent_path(), temp_folder());
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
      << "a recording of the user's voice is readable by others";
  expect_captured(read_wav(path), GetParam().frames);
  fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Audio, RecordingLength,
                         ::testing::Values(LengthCase{std::nullopt, 64000}, LengthCase{0.0, 64000},
                                           LengthCase{4.0, 64000}, LengthCase{2.0, 32000},
                                           LengthCase{0.5, 8000}, LengthCase{1.99999, 31999}));

TEST(Recording, EachRecordingIsANewFile) {
  const std::string a = wf::voice::record_audio(0.25);
  const std::string b = wf::voice::record_audio(0.25);
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  fs::remove(a);
  fs::remove(b);
}

TEST(Recording, NegativeLengthIsRefused) {
  EXPECT_THROW(wf::voice::record_audio(-1.0), wf::voice::AudioError);
}

TEST(Recording, UnwritableTemporaryFolderFailsClearly) {
  wf::test::ScopedEnv tmp("TMPDIR", (AlsaEnvironment::dir() / "missing").c_str());
  try {
    wf::voice::record_audio(0.25);
    FAIL() << "recorded into a folder that does not exist";
  } catch (const wf::voice::AudioError& e) {
    EXPECT_NE(std::string(e.what()).find("Could not create a file for the recording"), std::string::npos)
        << e.what();
  }
}

TEST(Recording, EncodedRecordingIsTheFileInBase64AndTheFileIsGone) {
  const std::string path = wf::voice::record_audio(2);
  const std::string file_bytes = wf::test::read_file(path);
  fs::remove(path);
  ASSERT_TRUE(fs::is_empty(temp_folder()));

  const std::string b64 = wf::voice_query::_record_and_encode(2);
  EXPECT_TRUE(fs::is_empty(temp_folder())) << "the recording was left on disk";
  EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(b64.size() % 4, 0u);
  const auto decoded = wf::base64::decode(b64);
  ASSERT_TRUE(decoded.has_value());
  // Each recording reads the capture file from its start, so both hold the same samples.
  EXPECT_EQ(*decoded, file_bytes);
  expect_captured(read_wav_bytes(*decoded), 32000);
}

TEST(Recording, DefaultEncodedRecordingIsFourSeconds) {
  const auto decoded = wf::base64::decode(wf::voice_query::_record_and_encode());
  ASSERT_TRUE(decoded.has_value());
  expect_captured(read_wav_bytes(*decoded), 64000);
  EXPECT_TRUE(fs::is_empty(temp_folder()));
}

// ---------------------------------------------------------------- playback

struct PlayCase {
  std::string name;
  std::string bytes;
  int samplerate;
  std::vector<std::int16_t> samples;  // what the speaker must hold; empty: the bytes as they are
};
// Test names carry the case; gtest need not print its bytes.
void PrintTo(const PlayCase& c, std::ostream* os) {
  *os << c.name;
}

class Playback : public ::testing::TestWithParam<PlayCase> {};

TEST_P(Playback, SpeakerGetsTheSamplesAtTheRate) {
  const auto& c = GetParam();
  const auto before = speaker_files();
  if (c.samplerate == 0)
    wf::voice::play_pcm16(c.bytes);
  else
    wf::voice::play_pcm16(c.bytes, c.samplerate);
  const auto files = new_speaker_files(before);
  ASSERT_EQ(files.size(), 1u);
  const WavInfo w = read_wav(files[0]);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.samplerate, c.samplerate == 0 ? 24000 : c.samplerate);
  EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(played_bytes(files[0]), c.bytes);
  if (!c.samples.empty()) {
    EXPECT_EQ(w.samples, c.samples);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Audio, Playback,
    ::testing::Values(PlayCase{"LowestSample", std::string("\x00\x80", 2), 0, {-32768}},
                      PlayCase{"LittleEndian", std::string("\x01\x00\xff\x7f\xff\xff", 6), 0, {1, 32767, -1}},
                      PlayCase{"GivenRate", pattern_pcm(4800), 16000, {}},
                      PlayCase{"LongerThanOneChunk", pattern_pcm(24000 * 2 * 3 + 2), 0, {}}),
    [](const auto& info) { return info.param.name; });

TEST(PlaybackRules, EmptyAndOddLengthTouchNoDevice) {
  const std::string long_answer = pattern_pcm(2'000'000);
  const auto before = speaker_files();
  std::thread running([&] { wf::voice::play_pcm16(long_answer); });
  wait_until_playing(before);

  // Neither opens a device, so the running playback goes on to its end.
  wf::voice::play_pcm16("");
  EXPECT_THROW(wf::voice::play_pcm16("abc"), wf::voice::AudioError);
  running.join();

  const auto files = new_speaker_files(before);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(played_bytes(files[0]), long_answer);
}

TEST(PlaybackRules, SecondPlaybackEndsTheRunningOneAndReleasesItsCaller) {
  const std::string long_answer = pattern_pcm(8'000'000);  // eight seconds through the speaker
  const std::string short_answer = pattern_pcm(960);
  const auto before = speaker_files();
  std::thread first([&] { wf::voice::play_pcm16(long_answer); });
  wait_until_playing(before);
  wf::voice::play_pcm16(short_answer);
  first.join();

  const auto files = new_speaker_files(before);
  ASSERT_EQ(files.size(), 2u);
  const std::string first_played = played_bytes(files[0]);
  EXPECT_LT(first_played.size(), long_answer.size()) << "the first playback was not ended";
  EXPECT_EQ(first_played, long_answer.substr(0, first_played.size()));
  EXPECT_EQ(played_bytes(files[1]), short_answer);
}

TEST(PlaybackRules, RecordingEndsTheRunningPlayback) {
  const std::string long_answer = pattern_pcm(8'000'000);
  const auto before = speaker_files();
  std::thread playing([&] { wf::voice::play_pcm16(long_answer); });
  wait_until_playing(before);
  const std::string path = wf::voice::record_audio(1);
  playing.join();

  expect_captured(read_wav(path), 16000);
  fs::remove(path);
  const auto files = new_speaker_files(before);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_LT(played_bytes(files[0]).size(), long_answer.size()) << "the playback was not ended";
}

// ---------------------------------------------------------------- no sound hardware

// PortAudio reads the ALSA configuration once per process, so the machine without sound hardware
// is a child run of this binary: the test runs itself again with WF_AUDIO_TEST_NO_DEVICE set.
TEST(NoDevice, RecordingAndPlaybackFailClearly) {
  if (!std::getenv("WF_AUDIO_TEST_NO_DEVICE")) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path log = AlsaEnvironment::dir() / "child.log";
    const std::string cmd = "WF_AUDIO_TEST_NO_DEVICE=1 '" + self.string() +
                            "' --gtest_filter=NoDevice.RecordingAndPlaybackFailClearly > '" + log.string() +
                            "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string out = wf::test::read_file(log);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("ALSA lib"), std::string::npos) << "ALSA wrote to standard error:\n" << out;
    EXPECT_EQ(out.find("jack"), std::string::npos) << "JACK wrote to standard error:\n" << out;
    return;
  }
  for (int i = 0; i < 2; ++i) {  // a failed start is tried again, and fails the same way
    try {
      wf::voice::record_audio(1);
      ADD_FAILURE() << "recorded without a device";
    } catch (const wf::voice::NoAudioDevice& e) {
      // The kind the voice command tells the user about ("no microphone").
      EXPECT_TRUE(e.input());
      EXPECT_TRUE(std::string(e.what()).starts_with("No audio input device is available")) << e.what();
    }
    try {
      wf::voice::play_pcm16(std::string("\x00\x80", 2));
      ADD_FAILURE() << "played without a device";
    } catch (const wf::voice::NoAudioDevice& e) {
      EXPECT_FALSE(e.input());
      EXPECT_TRUE(std::string(e.what()).starts_with("No audio output device is available")) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_empty(temp_folder())) << "a failed recording left a file";
}

}  // namespace
