// SPDX-License-Identifier: GPL-3.0-or-later
// What one voice turn costs inside the process, apart from the recording itself, the backend and
// the playback: turning the captured samples into the base64 text of a WAV file, building the
// request body with the whole conversation (every earlier recording included), building the
// classification request, and reading a typical streamed answer with its base64 audio pieces.
//
// The last benchmark runs a whole turn's requests against the tests' fake backend on loopback.
//
//   build/bin/voice_turn_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "account/auth.h"
#include "platform/audio_device.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"
#include "voice/base64.h"
#include "voice/voice.h"
#include "voice/voice_query.h"
#include "voice/voice_wire.h"

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::size_t kFrames = 4 * 16000;

std::vector<float> speech_like(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * std::sin(0.31f * static_cast<float>(i));
  return v;
}

// Stands in for the microphone: the captured samples are ready, the rest is the real work of
// writing them as a WAV file.
class ReadyCapture : public wf::voice::AudioDevice {
 public:
  std::string record(std::size_t frames) override {
    return wf::voice::write_temp_wav(samples_.data(), frames);
  }
  void play(std::string_view, int) override {}

 private:
  std::vector<float> samples_ = speech_like(kFrames);
};

std::string wav_base64() {
  auto samples = speech_like(kFrames);
  std::string path = wf::voice::write_temp_wav(samples.data(), samples.size());
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string bytes;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  std::remove(path.c_str());
  return wf::base64::encode(bytes);
}

ordered_json audio_item(const std::string& b64) {
  ordered_json item;
  item["type"] = "input_audio";
  item["input_audio"] = ordered_json{{"data", b64}, {"format", "wav"}};
  return item;
}

// The conversation as it stands when answer `turn` (1-based) is asked for.
ordered_json conversation(int turn) {
  static const std::string rec = wav_base64();
  ordered_json c = ordered_json::array();
  c.push_back(ordered_json{{"role", "system"}, {"content", wf::voice_query::SYSTEM_PROMPT}});
  ordered_json first = ordered_json::array();
  first.push_back(ordered_json{
      {"type", "text"}, {"text", "Selected text: \"I beleive teh cat sat on teh mat, and it were happy.\""}});
  first.push_back(audio_item(rec));
  c.push_back(ordered_json{{"role", "user"}, {"content", first}});
  for (int t = 1; t < turn; ++t) {
    c.push_back(
        ordered_json{{"role", "assistant"},
                     {"content", "A couple of things are off: \"beleive\" and \"teh\". Want me to fix it?"}});
    c.push_back(ordered_json{{"role", "user"}, {"content", ordered_json::array({audio_item(rec)})}});
  }
  return c;
}

// A typical spoken answer: about four seconds of 24000 Hz speech in 100 ms pieces, each with a
// piece of the transcript, then the end marker.
std::vector<std::string> answer_lines(double seconds) {
  std::vector<std::string> lines;
  const std::size_t piece = 2400 * 2;
  const auto total = static_cast<std::size_t>(seconds * 24000) * 2;
  std::string pcm(piece, '\0');
  for (std::size_t i = 0; i < piece; ++i) pcm[i] = static_cast<char>(i * 37);
  for (std::size_t done = 0; done < total; done += piece) {
    ordered_json chunk = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"choices",
         ordered_json::array(
             {{{"index", 0},
               {"delta",
                {{"audio",
                  {{"id", "audio_1"}, {"data", wf::base64::encode(pcm)}, {"transcript", "word "}}}}}}})}};
    lines.push_back("data: " + chunk.dump());
    lines.push_back("");
  }
  lines.push_back("data: [DONE]");
  return lines;
}

void BM_RecordAndEncode(benchmark::State& state) {
  wf::voice::set_audio_device(std::make_shared<ReadyCapture>());
  for (auto _ : state) benchmark::DoNotOptimize(wf::voice_query::_record_and_encode(4));
  wf::voice::set_audio_device(nullptr);
}
BENCHMARK(BM_RecordAndEncode)->Unit(benchmark::kMillisecond);

void BM_SpeakRequestBody(benchmark::State& state) {
  const ordered_json c = conversation(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string body = wf::voice::speak_request_body(c, "alloy");
    size = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SpeakRequestBody)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// classify_intent copies the conversation, appends its instruction and builds the body.
void BM_ClassifyRequestBody(benchmark::State& state) {
  const ordered_json c = conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ordered_json copy = c;
    copy.push_back(ordered_json{{"role", "system"}, {"content", "Based on the conversation so far ..."}});
    benchmark::DoNotOptimize(wf::voice::classify_request_body(copy));
  }
}
BENCHMARK(BM_ClassifyRequestBody)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_ReadSpokenAnswer(benchmark::State& state) {
  const auto lines = answer_lines(static_cast<double>(state.range(0)));
  std::size_t audio = 0;
  for (auto _ : state) {
    wf::voice::SpokenAnswerReader reader;
    for (const auto& l : lines) reader.feed(l);
    audio = reader.audio().size();
    benchmark::DoNotOptimize(reader.transcript());
  }
  state.counters["pcm_bytes"] = static_cast<double>(audio);
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_ReadSpokenAnswer)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);

// The client's whole share of one turn on loopback: the answer request with the whole conversation
// sent through libcurl, its streamed answer read back, and the intent request. The fake backend
// answers at once, but its own work (reading the request, writing the stream) is in the figure.
void BM_TurnOnLoopback(benchmark::State& state) {
  wf::test::TempDir data;
  wf::test::ScopedEnv appdata("APPDATA", data.str().c_str());
  wf::test::FakeBackend fake;
  fake.install();
  fake.sign_in();
  fake.set_voice_line_delay(std::chrono::milliseconds(0));
  const auto lines = answer_lines(4);
  fake.set_handler(wf::test::Endpoint::VoiceSpeak,
                   [&](const wf::test::RecordedRequest&) { return wf::test::Reply::stream(lines); });
  const ordered_json c = conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto answer = wf::voice::stream_chat_with_audio(c);
    ordered_json next = c;
    next.push_back(ordered_json{{"role", "assistant"}, {"content", answer.first}});
    benchmark::DoNotOptimize(wf::voice::classify_intent(next));
    fake.clear_requests();
  }
}
BENCHMARK(BM_TurnOnLoopback)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
