// SPDX-License-Identifier: GPL-3.0-or-later
// The backend's shared headers and the judging of edge-function answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/auth.h"
#include "account/backend.h"
#include "account/errors.h"
#include "storage/config.h"
#include "support/fake_backend.h"
#include "support/recording_http.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using wf::test::Endpoint;
using wf::test::FakeBackend;
using wf::test::Reply;
namespace backend = wf::backend;

namespace {

class BackendTest : public testing::Test {
 protected:
  void SetUp() override {
    fake.install();
    recorder = wf::test::RecordingHttp::install();
  }
  wf::platform::HttpRequest correct_request(const std::string& token) {
    return backend::make_request("POST", backend::function_url("/correct"), backend::function_headers(token),
                                 R"({"text":"teh"})", backend::CORRECT_TIMEOUT);
  }

  wf::test::TempDir appdata;
  wf::test::ScopedEnv env{"APPDATA", appdata.str().c_str()};
  FakeBackend fake;
  std::shared_ptr<wf::test::RecordingHttp> recorder;
};

}  // namespace

TEST_F(BackendTest, HeaderSetsAndAddresses) {
  using H = wf::platform::Headers;
  // The three sets differ on purpose: account calls carry the apikey without a user token, REST
  // calls carry both, and edge functions take the user token without the apikey.
  EXPECT_EQ(backend::auth_headers(),
            (H{{"apikey", FakeBackend::kAnonKey}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(backend::rest_headers("t"),
            (H{{"Authorization", "Bearer t"}, {"apikey", FakeBackend::kAnonKey}}));
  EXPECT_EQ(backend::function_headers("t"),
            (H{{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}));
  // Paths are joined by plain appending, so they start with a slash; function_url puts them under
  // the separate functions base.
  EXPECT_EQ(backend::supabase_url("/auth/v1/signup"), fake.url() + "/auth/v1/signup");
  EXPECT_EQ(backend::function_url("/voice"), fake.url() + "/functions/v1/voice");
  const auto r = backend::make_request("GET", "u", {}, "", 8s);
  // The one timeout argument sets both the connect and the read limit.
  EXPECT_EQ(r.connect_timeout, 8s);
  EXPECT_EQ(r.read_timeout, 8s);
  EXPECT_EQ(backend::AUTH_TIMEOUT, 15s);
  EXPECT_EQ(backend::USAGE_TIMEOUT, 10s);
  EXPECT_EQ(backend::CORRECT_TIMEOUT, 30s);
  EXPECT_EQ(backend::VOICE_SPEAK_TIMEOUT, 60s);
  EXPECT_EQ(backend::VOICE_CLASSIFY_TIMEOUT, 30s);
  EXPECT_EQ(backend::MANIFEST_TIMEOUT, 8s);
}

TEST_F(BackendTest, RequireAccessToken) {
  // Where get_valid_access_token gives nullopt for a missing session, this call throws, so its
  // callers need no check of their own.
  EXPECT_THROW(wf::auth::require_access_token(), wf::NotSignedIn);
  const std::string token = fake.sign_in();
  EXPECT_EQ(wf::auth::require_access_token(), token);
}

TEST_F(BackendTest, EdgeFunctionAnswers) {
  const std::string token = fake.sign_in();
  const auto ok = backend::call_function(correct_request(token));
  // Nothing was pushed, so the fake corrects the text itself: "teh" comes back as "the".
  EXPECT_EQ(nlohmann::json::parse(ok.body)["corrected"], "the");

  // The status alone picks the exception: 429 is a used-up limit and 401 a missing sign-in, here
  // even with an empty body. Other failures, such as 500, stay a general status error that keeps
  // the number and the address.
  fake.push(Endpoint::Correct, Reply::json({{"msg", "limit"}}, 429));
  EXPECT_THROW(backend::call_function(correct_request(token)), wf::UsageLimitExceeded);
  fake.push(Endpoint::Correct, Reply::status_only(401));
  EXPECT_THROW(backend::call_function(correct_request(token)), wf::NotSignedIn);
  fake.push(Endpoint::Correct, Reply::status_only(500));
  try {
    backend::call_function(correct_request(token));
    FAIL() << "no error";
  } catch (const wf::platform::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(std::string(e.what()), "500 Server Error for url: " + fake.url() + "/functions/v1/correct");
  }
  // Set only now, so that the shorter wait applies to the reply that never comes and not to the
  // calls above.
  recorder->shorten_timeouts(200ms);
  fake.push(Endpoint::Correct, Reply::never());
  try {
    backend::call_function(correct_request(token));
    FAIL() << "no error";
  } catch (const wf::NetworkError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Read timed out"));
  }
  EXPECT_EQ(recorder->last().read_timeout, 30s);
}

TEST_F(BackendTest, StreamedEdgeFunctionAnswers) {
  const std::string token = fake.sign_in();
  // Builds a new request at each call, so the last check below picks up the address that was
  // configured in between.
  auto speak = [&] {
    return backend::make_request("POST", backend::function_url("/voice"), backend::function_headers(token),
                                 R"({"messages":[],"voice":"alloy","mode":"speak"})",
                                 backend::VOICE_SPEAK_TIMEOUT);
  };
  std::vector<std::string> lines;
  backend::stream_function(speak(), [&](std::string_view l) { lines.emplace_back(l); });
  // A server-sent event ends with a blank line, and that line is passed on too. The end mark is
  // therefore the last line but one.
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(lines[lines.size() - 2], "data: [DONE]");

  fake.push(Endpoint::VoiceSpeak, Reply::status_only(429));
  EXPECT_THROW(backend::stream_function(speak(), [](std::string_view) {}), wf::UsageLimitExceeded);
  fake.push(Endpoint::VoiceSpeak, Reply::json({{"msg", "Invalid JWT"}}, 401));
  int seen = 0;
  EXPECT_THROW(backend::stream_function(speak(), [&](std::string_view) { ++seen; }), wf::NotSignedIn);
  // The callback must not run for a refusal, or the error's JSON would be taken for a line of the
  // stream.
  EXPECT_EQ(seen, 0);  // the body of a refusal is not read
  fake.push(Endpoint::VoiceSpeak, Reply::stream({"data: {}", "data: {}", "data: [DONE]"}, 10ms).cut_after(2));
  // A stream that breaks after it began raises its own error type, so callers can tell it from a
  // server they could not reach at all, which is the NetworkError below.
  EXPECT_THROW(backend::stream_function(speak(), [](std::string_view) {}), wf::platform::HttpStreamError);

  wf::config::Values v = wf::config::values();
  {
    FakeBackend gone;
    // Edge functions have their own base address, so changing SUPABASE_URL would not redirect this
    // call.
    v.WRENFOLD_API_BASE = gone.url() + "/functions/v1";
  }
  wf::config::replace(v);
  EXPECT_THROW(backend::stream_function(speak(), [](std::string_view) {}), wf::NetworkError);
}
