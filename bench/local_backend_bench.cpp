// SPDX-License-Identifier: GPL-3.0-or-later
// Speed of the local backend: correction throughput (words a second), refused sign-ins for known and
// unknown addresses, and the voice answer's time to its first audio line over loopback HTTP.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "corrector.h"
#include "server.h"

namespace {

// Ends in a space, as kSlips does, so repeated copies join without gluing the last word of one to
// the first of the next. Both texts hold 42 space-separated words, which keeps their figures
// comparable.
const std::string kClean =
    "The cat sat on the mat and looked out of the window. It was a quiet morning, and the street below was "
    "empty except for a man walking his dog. She thought about the letter she had to write to her friend. ";

const std::string kSlips =
    "i beleive teh cat sat on teh mat and looked out of the the window. it was a quiet morning, and wich "
    "street below was empty exept for a man walkng his dog. she thougth about the leter she had to rite. ";

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Built on the first call and then shared by every benchmark here. Under Threads(4) four threads
// call correct() on this one object, so correct() has to stay callable from several threads at
// once.
wf::local_backend::Corrector& corrector() {
  static wf::local_backend::Corrector c;
  return c;
}

void correct_text(benchmark::State& state, const std::string& text) {
  const auto words = wf::local_backend::count_words(text);
  (void)corrector();  // its word lists and model are read before the timing starts
  for (auto _ : state) benchmark::DoNotOptimize(corrector().correct(text));
  // Items are words, so the reported items per second are words per second: 10 copies of 42 words
  // over 100 iterations make 42000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words));
  state.counters["words"] = static_cast<double>(words);
}

void BM_CorrectClean(benchmark::State& state) {
  correct_text(state, repeated(kClean, 10));
}
void BM_CorrectWithSlips(benchmark::State& state) {
  correct_text(state, repeated(kSlips, 10));
}

// Misspellings never seen before (the corrector keeps nothing between calls).
void BM_CorrectUnseenMisspellings(benchmark::State& state) {
  const char* base[] = {"window", "morning", "street",  "letter", "friend", "garden", "kitchen", "yellow",
                        "people", "thought", "because", "school", "answer", "should", "little",  "mother"};
  // counter runs on across iterations, so one text of 20 words continues where the last one
  // stopped instead of repeating it.
  std::size_t counter = 0, words = 0;
  (void)corrector();
  for (auto _ : state) {
    std::string text;
    for (int i = 0; i < 20; ++i, ++counter) {
      // The modulus must match the 16 entries of base. counter 16 comes back to "window" with
      // position 16 / 16 = 1 and letter 'a' + 16 / 7 = 'c', which gives "wcndow".
      std::string w = base[counter % 16];
      // A different slip each time: one letter replaced by another.
      std::size_t pos = (counter / 16) % w.size();
      w[pos] = static_cast<char>('a' + (counter / 7) % 26);
      text += w + " ";
    }
    words += 20;
    benchmark::DoNotOptimize(corrector().correct(text));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(words));
}

// A 2000-word selection with about 6 % slips, as one request; with threads, requests side by side.
void BM_Correct2000Words(benchmark::State& state) {
  std::string text = repeated(kClean, 1);
  const auto clean_words = wf::local_backend::count_words(text);
  // Integer division gives whole copies: at 42 words each, 1700 / 42 = 40 clean ones (1680 words)
  // and 300 / 45 = 6 with slips (252 words). The total is therefore counted again from the
  // finished text rather than taken as 2000.
  text = repeated(kClean, static_cast<int>(1700 / clean_words)) + repeated(kSlips, 300 / 45);
  const auto words = wf::local_backend::count_words(text);
  (void)corrector();  // its word lists and model are read before the timing starts
  for (auto _ : state) benchmark::DoNotOptimize(corrector().correct(text));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words));
  state.counters["words"] = static_cast<double>(words);
}

// A local backend on a free port with a temporary data folder, removed afterwards.
struct BenchBackend {
  // mkdtemp needs the six X at the very end and overwrites them in place, so dir holds the real
  // folder name afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "wf-bench-XXXXXX").string();
  std::unique_ptr<wf::local_backend::LocalBackend> backend;
  int port = 0;
  BenchBackend() {
    // On failure backend stays null; each benchmark has to test for that before it uses the port.
    if (!mkdtemp(dir.data())) return;
    wf::local_backend::Options o;
    o.port = 0;
    o.data_dir = dir;
    o.anon_key = "bench-key";
    backend = std::make_unique<wf::local_backend::LocalBackend>(o);
    port = backend->start();
  }
  ~BenchBackend() {
    // The backend goes first, while its data folder still exists. Left to the member's own
    // destruction, it would outlive the folder, because members are destroyed after this body has
    // run.
    backend.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing a filesystem
    // error out of a destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

// Sign-in with a wrong password, for a known address (arg 1) and an unknown one (arg 0): the two
// should take the same time, so the answer does not tell which addresses have accounts.
void BM_SignInRefused(benchmark::State& state) {
  BenchBackend b;
  if (!b.backend) return state.SkipWithError("no temporary folder");
  httplib::Client cli("127.0.0.1", b.port);
  const httplib::Headers key{{"apikey", "bench-key"}};
  // Runs before the timed loop and for both arguments, so the two cases meet the same stored
  // account and differ only in the address they send.
  cli.Post("/auth/v1/signup", key, R"({"email":"known@example.org","password":"bench password"})",
           "application/json");
  const std::string body = state.range(0) ? R"({"email":"known@example.org","password":"wrong password"})"
                                          : R"({"email":"nobody@example.org","password":"wrong password"})";
  for (auto _ : state) {
    auto r = cli.Post("/auth/v1/token?grant_type=password", key, body, "application/json");
    if (!r || r->status != 400) state.SkipWithError("sign-in was not refused");
  }
}

void BM_VoiceTimeToFirstAudio(benchmark::State& state) {
  BenchBackend b;
  if (!b.backend) return state.SkipWithError("no temporary folder");
  httplib::Client cli("127.0.0.1", b.port);
  auto& backend = *b.backend;
  auto up = cli.Post("/auth/v1/signup", httplib::Headers{{"apikey", "bench-key"}},
                     R"({"email":"bench@example.org","password":"bench password"})", "application/json");
  std::string token = nlohmann::json::parse(up->body)["access_token"];
  backend.set_plan("bench@example.org", "premium");
  // In these nested braces a list of pairs that each start with a string becomes a JSON object,
  // and other lists become arrays: messages is an array of two objects.
  const std::string body = nlohmann::json{
      {"messages",
       {{{"role", "system"}, {"content", "You are a friendly writing helper."}},
        {{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", "Selected text: \"I beleive teh cat sat on teh mat\""}}}}}}},
      {"voice", "alloy"},
      {"mode", "speak"}}.dump();
  double total_first = 0, total_all = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The default time point means "no audio yet". The receiver sets it once, and the check after
    // the request treats an unchanged value as a failure.
    std::chrono::steady_clock::time_point first{};
    std::string received;
    httplib::Request req;
    req.method = "POST";
    req.path = "/functions/v1/voice";
    req.headers = {{"Authorization", "Bearer " + token}};
    req.body = body;
    req.set_header("Content-Type", "application/json");
    // Chunks may split the "audio" key, so the search covers everything received so far, not just
    // the new piece. Returning true keeps the transfer going; false would cancel it.
    req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
      received.append(data, n);
      if (first == std::chrono::steady_clock::time_point{} && received.find("\"audio\"") != std::string::npos)
        first = std::chrono::steady_clock::now();
      return true;
    };
    // Blocks until the whole answer has arrived, with the receiver called along the way, so first
    // is taken during this call and end after it.
    auto res = cli.send(req);
    auto end = std::chrono::steady_clock::now();
    if (!res || res->status != 200 || first == std::chrono::steady_clock::time_point{}) {
      state.SkipWithError("voice request failed");
      break;
    }
    double to_first = std::chrono::duration<double>(first - start).count();
    total_first += to_first;
    total_all += std::chrono::duration<double>(end - start).count();
    // Only the time to the first audio becomes the benchmark's time; the whole answer shows up
    // just in its counter. UseManualTime in the registration makes the library use this value.
    state.SetIterationTime(to_first);
  }
  if (state.iterations() > 0) {
    // Mean in milliseconds: 1.5 s summed over 20 iterations gives 75.
    state.counters["first_audio_ms"] = 1000 * total_first / static_cast<double>(state.iterations());
    state.counters["whole_answer_ms"] = 1000 * total_all / static_cast<double>(state.iterations());
  }
}

}  // namespace

BENCHMARK(BM_CorrectClean)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorrectWithSlips)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorrectUnseenMisspellings)->Unit(benchmark::kMillisecond);
// Wall-clock time is what shows the gain from requests running side by side; CPU time would not.
BENCHMARK(BM_Correct2000Words)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->UseRealTime();
// The two arguments are reported as separate results, to be compared with each other, and each
// runs with a fresh backend.
BENCHMARK(BM_SignInRefused)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_VoiceTimeToFirstAudio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
