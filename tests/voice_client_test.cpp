// SPDX-License-Identifier: GPL-3.0-or-later
// The voice endpoint client against the fake backend on loopback: request bodies and headers, the
// streamed answer as it arrives over the network, statuses and transport failures, the
// classification rules, and speak.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/auth.h"
#include "account/errors.h"
#include "platform/services.h"
#include "storage/config.h"
#include "support/fake_audio.h"
#include "support/fake_backend.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "voice/voice.h"
#include "voice/voice_wire.h"

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;
using wf::test::Endpoint;
using wf::test::FakeBackend;
using wf::test::Reply;

namespace {

// Records what the voice client hands the HTTP layer, then lets the real client do the work.
class RecordingHttp : public wf::platform::HttpClient {
 public:
  // The wrapped client is shared, so requests still travel to the fake backend while a copy of
  // them stays here.
  explicit RecordingHttp(std::shared_ptr<wf::platform::HttpClient> inner) : inner_(std::move(inner)) {}
  // The request is kept before it is forwarded, so one that ends in an exception is still on
  // record.
  wf::platform::HttpResponse send(const wf::platform::HttpRequest& r) override {
    keep(r);
    return inner_->send(r);
  }
  void stream(const wf::platform::HttpRequest& r, const std::function<void(int)>& on_status,
              const std::function<void(std::string_view)>& on_line) override {
    keep(r);
    inner_->stream(r, on_status, on_line);
  }
  // Returns a copy made under the lock, so the caller can index it without holding the mutex.
  std::vector<wf::platform::HttpRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  // Both send and stream record through here, so one list holds the requests in call order
  // whichever way they went out.
  void keep(const wf::platform::HttpRequest& r) {
    std::lock_guard lock(m_);
    requests_.push_back(r);
  }
  std::shared_ptr<wf::platform::HttpClient> inner_;
  mutable std::mutex m_;
  std::vector<wf::platform::HttpRequest> requests_;
};

// Tests start signed in against the fake backend, with a fake audio device in place. The token
// from the sign-in is what the voice requests must carry.
class VoiceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.install();
    token = fake.sign_in();
  }
  // Tests change the voice and the server address in the process-wide configuration, so the saved
  // values are put back afterwards.
  void TearDown() override { wf::config::replace(saved_config); }

  // Built as ordered_json because request bodies are compared as text, so keys must come out in
  // the order they were inserted.
  ordered_json conversation() const {
    ordered_json c = ordered_json::array();
    c.push_back(ordered_json{{"role", "system"}, {"content", "Be brief."}});
    ordered_json item;
    item["type"] = "input_audio";
    item["input_audio"] = ordered_json{{"data", "UklGRg=="}, {"format", "wav"}};
    ordered_json content = ordered_json::array();
    content.push_back(ordered_json{{"type", "text"}, {"text", "Selected text: \"teh cat\""}});
    content.push_back(item);
    c.push_back(ordered_json{{"role", "user"}, {"content", content}});
    return c;
  }

  // Speak and classify share this method and path; the mode member in the body tells them apart.
  // Unlike the usage table request, a voice request carries no apikey header.
  void expect_voice_headers(const wf::test::RecordedRequest& r) const {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.has_header("apikey"));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/functions/v1/voice");
  }

  // Initialised when the fixture is constructed, before SetUp installs the backend, so it holds
  // the configuration from before the test.
  const wf::config::Values saved_config = wf::config::values();
  wf::test::TempDir data;
  wf::test::ScopedEnv appdata{"APPDATA", data.str().c_str()};
  FakeBackend fake;
  std::string token;
  wf::test::ScopedAudioDevice audio;
};

// The delta goes in as raw JSON: {"content":"a"} gives data:
// {"choices":[{"index":0,"delta":{"content":"a"}}]}. No line end is added, so callers that need
// one append it.
std::string chunk_line(const std::string& delta) {
  return R"(data: {"choices":[{"index":0,"delta":)" + delta + "}]}";
}

TEST_F(VoiceClient, SpeakRequestCarriesTheConversationVoiceAndModeInOrder) {
  auto values = wf::config::values();
  values.TTS_VOICE = "verse";
  wf::config::replace(values);
  // The length 6 is passed because the bytes begin with a NUL, at which a plain C string would
  // end.
  fake.set_voice_answer({"Two ", "small ", "things."}, std::string("\x00\x80\x01\x00\xff\x7f", 6));

  const auto [transcript, pcm] = wf::voice::stream_chat_with_audio(conversation());
  EXPECT_EQ(transcript, "Two small things.");
  EXPECT_EQ(pcm, std::string("\x00\x80\x01\x00\xff\x7f", 6));

  const auto r = fake.last(Endpoint::VoiceSpeak);
  expect_voice_headers(r);
  // Comparing dumped text makes the member order messages, voice, mode part of the check, not just
  // the values.
  const ordered_json expected = {{"messages", conversation()}, {"voice", "verse"}, {"mode", "speak"}};
  EXPECT_EQ(r.body, expected.dump());
}

TEST_F(VoiceClient, TimeoutsHandedToTheHttpLayer) {
  auto recording = std::make_shared<RecordingHttp>(wf::platform::services().http);
  wf::platform::services().http = recording;
  // The order of these three calls gives the indexes below their meaning: request 0 is the spoken
  // answer, 1 and 2 are the classifiers.
  wf::voice::stream_chat_with_audio(conversation());
  wf::voice::classify_intent(conversation());
  wf::voice::classify_yes_no_from_audio("UklGRg==");
  const auto reqs = recording->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connect_timeout, 60s);
  EXPECT_EQ(reqs[0].read_timeout, 60s);
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i].connect_timeout, 30s);
    EXPECT_EQ(reqs[i].read_timeout, 30s);
  }
}

// The cuts fall inside a field name, the JSON, the base64 text, a CRLF pair and the end marker.
// The first nine characters of the "x" line are the same as those of the audio line, so the two
// substrings join into one audio line and "x" is not part of the stream.
TEST_F(VoiceClient, LinesSplitAcrossNetworkReadsAreJoinedBeforeReading) {
  // Each piece goes out as its own chunk, 15 ms apart, so the client reads them one at a time.
  fake.push(
      Endpoint::VoiceSpeak,
      Reply::stream(
          {"event: mess", "age\r\ndata: {\"choi", "ces\":[{\"delta\":{\"audio\":{\"data\":\"AA",
           "E=\",\"transcript\":\"Hel\"}}}]}\r", "\n\r\n", chunk_line(R"({"content":"x"})").substr(0, 9),
           chunk_line(R"({"audio":{"data":"AgM=","transcript":"lo"}})").substr(9) + "\n\ndata: [DO", "NE]\n",
           ": keep-alive\n", "data: [DONE]"},
          15ms)
          .as_pieces());
  // The transcript joins "Hel" and "lo". The audio joins AAE=, itself split across two pieces,
  // with AgM=, two bytes each. The comment line and the second end marker add nothing.
  const auto [transcript, pcm] = wf::voice::stream_chat_with_audio(conversation());
  EXPECT_EQ(transcript, "Hello");
  EXPECT_EQ(pcm, std::string("\x00\x01\x02\x03", 4));
}

TEST_F(VoiceClient, ASlowAnswerIsReadWhole) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; ++i) pieces.push_back("w" + std::to_string(i) + " ");
  fake.set_voice_answer(pieces, std::string(9600, '\x11'));
  // Forty pieces 10 ms apart keep the answer arriving for a good part of a second, and the check
  // for "w39 " shows that its tail was not dropped.
  fake.set_voice_line_delay(10ms);
  const auto [transcript, pcm] = wf::voice::stream_chat_with_audio(conversation());
  EXPECT_TRUE(transcript.starts_with("w0 w1 "));
  EXPECT_TRUE(transcript.ends_with("w39 "));
  EXPECT_EQ(pcm, std::string(9600, '\x11'));
}

// The array is valid JSON but not a chunk object. It must fail the whole call, although a good
// line came before it and the end marker follows.
TEST_F(VoiceClient, AWrongShapeInTheStreamIsAGeneralFailure) {
  fake.push(Endpoint::VoiceSpeak,
            Reply::stream({chunk_line(R"({"content":"a"})"), "data: [1]", "data: [DONE]"}));
  EXPECT_THROW(wf::voice::stream_chat_with_audio(conversation()), wf::voice::VoiceResponseError);
}

// ---------------------------------------------------------------- statuses and transport

enum class Kind { NotSignedIn, UsageLimit, General };

struct StatusCase {
  int status;
  Kind kind;
};
// GoogleTest finds this overload through the argument's namespace and prints the status in place
// of the struct's raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << "status " << c.status;
}

class VoiceStatus : public VoiceClient, public ::testing::WithParamInterface<StatusCase> {};

// The handlers run from specific to general. NetworkError has its own clause before
// std::exception, because a status that did arrive must not be reported as a missing connection,
// and the last clause would otherwise accept it as General.
void expect_kind(const std::function<void()>& call, Kind kind, int status) {
  try {
    call();
    // This records a failure without throwing, so the handlers below do not see it.
    ADD_FAILURE() << "status " << status << " gave no error";
  } catch (const wf::NotSignedIn&) {
    EXPECT_EQ(kind, Kind::NotSignedIn) << status;
  } catch (const wf::UsageLimitExceeded& e) {
    EXPECT_EQ(kind, Kind::UsageLimit) << status;
    EXPECT_STREQ(e.what(), "Daily usage limit reached.");
  } catch (const wf::NetworkError&) {
    ADD_FAILURE() << "status " << status << " gave a NetworkError";
  } catch (const std::exception& e) {
    EXPECT_EQ(kind, Kind::General) << status;
    // A general failure must name the status in its text, for example 503.
    EXPECT_NE(std::string(e.what()).find(std::to_string(status)), std::string::npos) << e.what();
  }
}

// A pushed reply answers one request, so it is pushed again before each of the three operations.
TEST_P(VoiceStatus, EachOperationJudgesTheStatus) {
  const auto [status, kind] = GetParam();
  fake.push(Endpoint::VoiceSpeak, Reply::json({{"msg", "no"}}, status));
  expect_kind([&] { wf::voice::stream_chat_with_audio(conversation()); }, kind, status);
  fake.push(Endpoint::VoiceClassify, Reply::json({{"msg", "no"}}, status));
  expect_kind([&] { wf::voice::classify_intent(conversation()); }, kind, status);
  fake.push(Endpoint::VoiceClassify, Reply::json({{"msg", "no"}}, status));
  expect_kind([&] { wf::voice::classify_yes_no_from_audio("UklGRg=="); }, kind, status);
}

// 401 and 429 have error types of their own. 403 stays general, although it too is about access.
INSTANTIATE_TEST_SUITE_P(Voice, VoiceStatus,
                         ::testing::Values(StatusCase{401, Kind::NotSignedIn},
                                           StatusCase{429, Kind::UsageLimit}, StatusCase{400, Kind::General},
                                           StatusCase{403, Kind::General}, StatusCase{500, Kind::General},
                                           StatusCase{503, Kind::General}));

// The session still looks valid on the client, so the token is sent and the server turns it down.
// The header check shows that the request did go out with that token.
TEST_F(VoiceClient, A401AfterSendingATokenIsNotSignedIn) {
  fake.revoke_access_tokens();
  EXPECT_THROW(wf::voice::stream_chat_with_audio(conversation()), wf::NotSignedIn);
  EXPECT_EQ(fake.last(Endpoint::VoiceSpeak).header("Authorization"), "Bearer " + token);
}

TEST_F(VoiceClient, SignedOutSendsNothing) {
  wf::auth::sign_out();
  // The sign-in of SetUp is on record too, so the list is emptied before checking that nothing is
  // sent.
  fake.clear_requests();
  EXPECT_THROW(wf::voice::stream_chat_with_audio(conversation()), wf::NotSignedIn);
  EXPECT_THROW(wf::voice::classify_intent(conversation()), wf::NotSignedIn);
  EXPECT_THROW(wf::voice::classify_yes_no_from_audio("UklGRg=="), wf::NotSignedIn);
  EXPECT_THROW(wf::voice::speak("Hello"), wf::NotSignedIn);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(audio->played().empty());
}

TEST_F(VoiceClient, NoConnectionIsANetworkError) {
  auto values = wf::config::values();
  // Only the address of the voice functions changes. The session stays valid, so the failure comes
  // from connecting and not from signing in.
  values.WRENFOLD_API_BASE =
      "http://127.0.0.1:" + std::to_string(wf::test::unused_loopback_port()) + "/functions/v1";
  wf::config::replace(values);
  EXPECT_THROW(wf::voice::stream_chat_with_audio(conversation()), wf::NetworkError);
  EXPECT_THROW(wf::voice::classify_intent(conversation()), wf::NetworkError);
  EXPECT_THROW(wf::voice::classify_yes_no_from_audio("UklGRg=="), wf::NetworkError);
}

// The connection drops after two of the three lines, when the answer has already begun. That must
// be told apart from a service that could not be reached, so NetworkError is caught first and
// counts as a failure here.
TEST_F(VoiceClient, ConnectionLostWhileReadingIsAGeneralFailure) {
  fake.push(Endpoint::VoiceSpeak, Reply::stream({chunk_line(R"({"content":"a"})"),
                                                 chunk_line(R"({"content":"b"})"), "data: [DONE]"})
                                      .cut_after(2));
  try {
    wf::voice::stream_chat_with_audio(conversation());
    FAIL() << "a cut answer was taken as whole";
  } catch (const wf::NetworkError&) {
    FAIL() << "a failure inside the body became a NetworkError";
  } catch (const std::runtime_error&) {
  }
}

// ---------------------------------------------------------------- classification

struct ClassifyCase {
  std::optional<std::string> answer;  // nullopt: no "answer" member
  std::string intent;
  std::string yes_no;
};
void PrintTo(const ClassifyCase& c, std::ostream* os) {
  *os << (c.answer ? "answer \"" + *c.answer + "\"" : std::string("no answer"));
}

class Classify : public VoiceClient, public ::testing::WithParamInterface<ClassifyCase> {};

// The same reply is judged by both classifiers, which shows that their rules are independent:
// "yes." means YES to one and CONTINUE to the other.
TEST_P(Classify, SubstringRulesInOrder) {
  const auto& c = GetParam();
  const auto reply = c.answer ? Reply::json({{"answer", *c.answer}}) : Reply::json(nlohmann::json::object());
  fake.push(Endpoint::VoiceClassify, reply);
  EXPECT_EQ(wf::voice::classify_intent(conversation()), c.intent);
  fake.push(Endpoint::VoiceClassify, reply);
  EXPECT_EQ(wf::voice::classify_yes_no_from_audio("UklGRg=="), c.yes_no);
}

INSTANTIATE_TEST_SUITE_P(
    Voice, Classify,
    ::testing::Values(ClassifyCase{"stop.", "STOP", "UNCLEAR"}, ClassifyCase{"Fix it", "FIX", "UNCLEAR"},
                      ClassifyCase{"continue", "CONTINUE", "UNCLEAR"},
                      ClassifyCase{"", "CONTINUE", "UNCLEAR"},
                      ClassifyCase{std::nullopt, "CONTINUE", "UNCLEAR"},
                      ClassifyCase{"Please don't stop, fix it", "STOP", "UNCLEAR"},
                      ClassifyCase{"PREFIX", "FIX", "UNCLEAR"}, ClassifyCase{"  fix\n", "FIX", "UNCLEAR"},
                      ClassifyCase{"yes.", "CONTINUE", "YES"}, ClassifyCase{"Nope", "CONTINUE", "NO"},
                      ClassifyCase{"unclear", "CONTINUE", "UNCLEAR"},
                      ClassifyCase{"YES, NO", "CONTINUE", "YES"},
                      ClassifyCase{"I don't know", "CONTINUE", "NO"},
                      ClassifyCase{"Yes, fix it, no wait, stop", "STOP", "YES"}));

// A null answer is treated like a missing one, while the number 5 in the next test is an error.
TEST_F(VoiceClient, NullAnswerCountsAsEmpty) {
  fake.push(Endpoint::VoiceClassify, Reply::json({{"answer", nullptr}}));
  EXPECT_EQ(wf::voice::classify_intent(conversation()), "CONTINUE");
}

// An array, text that is not JSON, an empty body and a number as the answer must raise an error.
// Falling back to CONTINUE would hide a broken reply.
TEST_F(VoiceClient, ClassifyBodyThatIsNoObjectIsAGeneralFailure) {
  for (const char* body : {"[\"STOP\"]", "STOP", "", "{\"answer\":5}"}) {
    fake.push(Endpoint::VoiceClassify, Reply::text(body, 200, "application/json"));
    EXPECT_THROW(wf::voice::classify_intent(conversation()), wf::voice::VoiceResponseError) << body;
  }
}

TEST_F(VoiceClient, IntentRequestAppendsTheInstructionAndLeavesTheCallersListAlone) {
  const ordered_json convo = conversation();
  const ordered_json before = convo;
  wf::voice::classify_intent(convo);
  // The instruction must go into a copy: the caller goes on using its list for the next answer,
  // where the extra system message would not belong.
  EXPECT_EQ(convo, before);

  const auto r = fake.last(Endpoint::VoiceClassify);
  expect_voice_headers(r);
  ordered_json messages = conversation();
  messages.push_back(ordered_json{{"role", "system"},
                                  {"content",
                                   "Based on the conversation so far, especially the user's most recent "
                                   "spoken message, reply with exactly "
                                   "one word:\nSTOP - if the user is asking to stop, cancel, or end the "
                                   "conversation\nFIX - if the user is "
                                   "agreeing to have their text corrected/fixed\nCONTINUE - anything "
                                   "else\nReply with only that one word, "
                                   "nothing else."}});
  // A classify body has no voice member, since no speech comes back.
  EXPECT_EQ(r.body, (ordered_json{{"messages", messages}, {"mode", "classify"}}.dump()));
}

// This classifier takes just the recording, so its body holds no earlier conversation. The text is
// compared byte for byte, including the order of the members.
TEST_F(VoiceClient, YesNoRequestHoldsTheInstructionAndTheRecording) {
  wf::voice::classify_yes_no_from_audio("UklGRiQAAABXQVZF");
  const auto r = fake.last(Endpoint::VoiceClassify);
  expect_voice_headers(r);
  EXPECT_EQ(
      r.body,
      R"({"messages":[{"role":"system","content":"Listen to the audio. Reply with exactly one word: YES if )"
      R"(the person is agreeing or confirming, NO if they're declining, UNCLEAR otherwise. Nothing else."},)"
      R"({"role":"user","content":[{"type":"input_audio","input_audio":{"data":"UklGRiQAAABXQVZF",)"
      R"("format":"wav"}}]}],"mode":"classify"})");
}

// ---------------------------------------------------------------- speak

TEST_F(VoiceClient, SpeakSaysTheSentenceAndPlaysTheAnswer) {
  fake.set_voice_answer({"Okay."}, std::string("\x00\x80\x00\x80", 4));
  wf::voice::speak("Okay, I won't change anything.");
  const auto r = fake.last(Endpoint::VoiceSpeak);
  expect_voice_headers(r);
  // The sentence is wrapped in an instruction and sent as one user message with plain string
  // content. No voice was configured in this test, so the default one appears.
  EXPECT_EQ(r.body, R"({"messages":[{"role":"user","content":"Say exactly this, naturally: Okay, I won't )"
                    R"(change anything."}],"voice":"alloy","mode":"speak"})");
  const auto played = audio->played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].pcm, std::string("\x00\x80\x00\x80", 4));
  // The bytes go to the device as received; the rate is not in the reply but supplied by the
  // client.
  EXPECT_EQ(played[0].samplerate, 24000);
}

// Blank is judged by the wide white-space set, so the ideographic and no-break spaces count too.
TEST_F(VoiceClient, SpeakOfBlankTextSendsAndPlaysNothing) {
  fake.clear_requests();
  for (const char* text : {"", "   ", "\t\n", "\u3000\u00a0"}) wf::voice::speak(text);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(audio->played().empty());
}

// The request has to be made before it is known that no audio comes back, hence one request but no
// playback.
TEST_F(VoiceClient, SpeakOfAnAnswerWithoutAudioPlaysNothing) {
  fake.set_voice_answer({"silent"}, "");
  wf::voice::speak("Hello");
  EXPECT_EQ(fake.count(Endpoint::VoiceSpeak), 1u);
  EXPECT_TRUE(audio->played().empty());
}

}  // namespace
