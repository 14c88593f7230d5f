// SPDX-License-Identifier: GPL-3.0-or-later
// The fake backend itself: the default behaviour other tests lean on, scripting, and the standalone
// program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "account/backend.h"
#include "platform/linux/curl_http.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using nlohmann::json;
using wf::platform::HttpRequest;
using wf::test::Endpoint;
using wf::test::FakeBackend;
using wf::test::Reply;

namespace {

// Drives the fake backend through the curl client and compares what arrives with what was scripted
// and what the fake recorded. The fixture gives a test its own server, client and session token;
// post builds the JSON requests, and the fixture's headers let them through to the function
// endpoints. Scripting comes before the request it should affect, and the recorded requests are
// examined afterwards. The last test stands apart: it runs the separate program as a child
// process, learns the port from a file and ends it with a signal.
HttpRequest post(const std::string& url, const json& body, wf::platform::Headers headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body.dump();
  r.headers = std::move(headers);
  r.connect_timeout = r.read_timeout = 2s;
  return r;
}

// Gathers six bits per character and emits a byte whenever at least eight are waiting, so "AQID"
// gives the bytes 1, 2, 3. The input may hold only alphabet characters and closing padding,
// because the result of find is used unchecked.
std::string decode_base64(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // After "AQ" value is 16 with twelve bits held, so the shift by 4 gives byte 1 and four bits
      // wait for the next character. Bytes already emitted stay in the upper part of value; the
      // mask drops them.
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

// The order of the members matters: the token comes from the running fake, and the headers are
// built from the token. A new fixture per test also means that request counts start at zero.
class FakeBackendTest : public testing::Test {
 protected:
  FakeBackend fake;
  wf::platform::linux_os::CurlHttpClient http;
  std::string token = fake.issue_session(FakeBackend::kEmail)["access_token"];
  wf::platform::Headers fn = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
};

}  // namespace

TEST_F(FakeBackendTest, VoiceSpeakStreamsDataLines) {
  fake.set_voice_answer({"Hello ", "there."}, std::string("\x01\x02\x03\x04\x05\x06", 6));
  std::vector<std::string> lines;
  int status = 0;
  http.stream(
      post(fake.url() + "/functions/v1/voice",
           {{"messages", json::array()}, {"voice", "alloy"}, {"mode", "speak"}}, fn),
      [&](int s) { status = s; }, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(status, 200);
  // The end marker at index 4 is followed by one more line, which the count includes.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "data: [DONE]");
  std::string transcript, pcm;
  for (const auto& l : lines) {
    // The brace in the prefix skips the end marker and lines without a JSON object; substr(6) then
    // cuts off "data: ".
    if (!l.starts_with("data: {")) continue;
    const json chunk = json::parse(l.substr(6));
    // Both fields are read from each chunk, so each chunk must carry both: operator[] on a const
    // json does not add a missing key.
    const json& audio = chunk["choices"][0]["delta"]["audio"];
    // Joining the pieces keeps the test independent of where the fake splits the answer.
    transcript += audio["transcript"].get<std::string>();
    pcm += decode_base64(audio["data"]);
  }
  EXPECT_EQ(transcript, "Hello there.");
  EXPECT_EQ(pcm, std::string("\x01\x02\x03\x04\x05\x06", 6));
  EXPECT_EQ(fake.count(Endpoint::VoiceSpeak), 1u);
  EXPECT_EQ(fake.last(Endpoint::VoiceSpeak).json()["voice"], "alloy");
}

TEST_F(FakeBackendTest, ClassifyCorrectAndTokens) {
  const std::string voice = fake.url() + "/functions/v1/voice";
  const json classify = {{"messages", json::array()}, {"mode", "classify"}};
  // Nothing has been scripted yet, so this is the answer other tests get by default.
  EXPECT_EQ(json::parse(http.send(post(voice, classify, fn)).body), json({{"answer", "CONTINUE"}}));
  fake.set_classify_answer("Fix it");
  EXPECT_EQ(json::parse(http.send(post(voice, classify, fn)).body)["answer"], "Fix it");
  // The callback takes over from the fixed answer set above. The request has an empty messages
  // array, hence "none".
  fake.set_classifier([](const json& body) { return body["messages"].size() == 0 ? "none" : "some"; });
  EXPECT_EQ(json::parse(http.send(post(voice, classify, fn)).body)["answer"], "none");
  EXPECT_EQ(fake.count(Endpoint::VoiceClassify), 3u);

  const std::string correct = fake.url() + "/functions/v1/correct";
  const auto fixed = http.send(post(correct, {{"text", "I recieve teh letter, becuase\n"}}, fn));
  // The built-in corrector mends the misspellings and keeps the comma and the final newline.
  EXPECT_EQ(json::parse(fixed.body)["corrected"], "I receive the letter, because\n");
  fake.set_corrector([](const std::string& t) { return t + "!"; });
  EXPECT_EQ(json::parse(http.send(post(correct, {{"text", "x"}}, fn)).body)["corrected"], "x!");
  // The token is good and a corrector is set, so the refusal comes from the body, which lacks the
  // "text" key.
  EXPECT_EQ(http.send(post(correct, {{"txt", "x"}}, fn)).status, 400);

  // Tokens the fake did not issue, and revoked ones, are refused.
  EXPECT_EQ(http.send(post(correct, {{"text", "x"}}, {{"Authorization", "Bearer forged"}})).status, 401);
  fake.accept_token("forged");
  EXPECT_EQ(http.send(post(correct, {{"text", "x"}}, {{"Authorization", "Bearer forged"}})).status, 200);
  fake.revoke_access_tokens();
  // These are the same headers that passed earlier in the test; only the revocation has changed.
  EXPECT_EQ(http.send(post(correct, {{"text", "x"}}, fn)).status, 401);
}

TEST_F(FakeBackendTest, QueuedRepliesComeFirstAndInOrder) {
  const std::string correct = fake.url() + "/functions/v1/correct";
  fake.push(Endpoint::Correct, Reply::status_only(429));
  fake.push(Endpoint::Correct, Reply::json({{"corrected", "scripted"}}).with_header("X-Test", "1"));
  // The handler is in place before the first request, so the two queued replies below show that
  // the queue goes ahead of it. Once the queue is empty the handler answers, and after
  // clear_handler the built-in corrector does.
  fake.set_handler(Endpoint::Correct, [](const wf::test::RecordedRequest& r) {
    return Reply::json({{"corrected", "handled " + r.json()["text"].get<std::string>()}});
  });
  EXPECT_EQ(http.send(post(correct, {{"text", "a"}}, fn)).status, 429);
  const auto second = http.send(post(correct, {{"text", "b"}}, fn));
  EXPECT_EQ(json::parse(second.body)["corrected"], "scripted");
  EXPECT_THAT(second.headers, testing::Contains(std::pair<std::string, std::string>("X-Test", "1")));
  EXPECT_EQ(json::parse(http.send(post(correct, {{"text", "c"}}, fn)).body)["corrected"], "handled c");
  fake.clear_handler(Endpoint::Correct);
  EXPECT_EQ(json::parse(http.send(post(correct, {{"text", "teh"}}, fn)).body)["corrected"], "the");

  const auto all = fake.requests(Endpoint::Correct);
  // Every request is recorded whichever way it was answered, the one that got 429 included.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].json()["text"], "b");
  // The header was sent as "Authorization", so finding it in lower case shows that the lookup does
  // not depend on case.
  EXPECT_EQ(all[0].header("authorization"), "Bearer " + token);
  EXPECT_FALSE(all[0].has_header("apikey"));
  fake.clear_requests();
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_THROW(fake.last(Endpoint::Correct), std::runtime_error);
}

TEST_F(FakeBackendTest, HangingAnswersEndWhenReleased) {
  fake.push(Endpoint::Manifest, Reply::never());
  // The send blocks until the fake lets go, so it needs a thread of its own while the test
  // releases it.
  std::thread t([&] {
    HttpRequest r;
    r.url = fake.manifest_url();
    // Long enough that the 503 comes from the release and not from the client giving up.
    r.read_timeout = 10s;
    EXPECT_EQ(http.send(r).status, 503);
  });
  // Releasing before the request has arrived would leave nothing to release, so the test waits for
  // the fake to record it.
  ASSERT_TRUE(fake.wait_for(Endpoint::Manifest, 1));
  fake.release_hanging();
  t.join();
}

TEST_F(FakeBackendTest, UnknownPathsAndAuthKey) {
  HttpRequest r;
  r.url = fake.url() + "/nowhere";
  EXPECT_EQ(http.send(r).status, 404);
  EXPECT_EQ(fake.count(Endpoint::Other), 1u);
  // Both sign-ins carry the right email and password; the apikey header is the only difference
  // between 401 and 200.
  const auto no_key =
      http.send(post(fake.url() + "/auth/v1/token?grant_type=password",
                     {{"email", FakeBackend::kEmail}, {"password", FakeBackend::kPassword}}, {}));
  EXPECT_EQ(no_key.status, 401);
  const auto with_key = http.send(post(fake.url() + "/auth/v1/token?grant_type=password",
                                       {{"email", FakeBackend::kEmail}, {"password", FakeBackend::kPassword}},
                                       {{"apikey", FakeBackend::kAnonKey}}));
  EXPECT_EQ(with_key.status, 200);
  EXPECT_EQ(json::parse(with_key.body)["user"]["email"], FakeBackend::kEmail);
}

TEST(FakeBackendProgram, ServesAScenarioAndStopsOnSignal) {
  wf::test::TempDir dir;
  // The link points at the running test binary, so the program has to be built into the same
  // folder.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "wrenfold-fake-backend";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  const auto scenario = dir.path() / "scenario.json";
  const auto port_file = dir.path() / "port";
  // The inner braces make an array with one object, {"status": 404}: a single queued reply, after
  // which the manifest itself is served.
  wf::test::write_file(scenario, json({{"manifest", {{"version", "1.5.0"}, {"url", "u"}}},
                                       {"replies", {{"manifest", json::array({{{"status", 404}}})}}}})
                                     .dump());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The strings are locals because the argument pointers must stay valid until execl replaces
    // the process. If execl fails, _exit ends the child without running the exit handlers
    // inherited from the test.
    const std::string s = scenario.string(), p = port_file.string(), e = exe.string();
    ::execl(e.c_str(), e.c_str(), "--scenario", s.c_str(), "--port-file", p.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits at most 500 times 10 ms, about five seconds, for the program to announce its port.
  for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(port_file));
  const int port = std::stoi(wf::test::read_file(port_file));
  wf::platform::linux_os::CurlHttpClient http;
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/storage/v1/object/public/Wrenfold/latest.json";
  EXPECT_EQ(http.send(r).status, 404);  // the scripted reply first
  const auto second = http.send(r);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(json::parse(second.body)["version"], "1.5.0");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit with status 0 means the program handled SIGTERM and ended by itself; death by
  // the signal would make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
