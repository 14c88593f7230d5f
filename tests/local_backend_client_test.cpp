// SPDX-License-Identifier: GPL-3.0-or-later
// Wrenfold's own account, usage, correction and voice modules against the real local backend on loopback.
// With WF_TEST_BACKEND_PORT and WF_TEST_BACKEND_URL the backend listens on that port and the client
// reaches it at that address instead (scripts/test.d/59-backend-behind-nginx: through nginx with TLS).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "account/auth.h"
#include "account/errors.h"
#include "account/usage.h"
#include "correction/llm_correction.h"
#include "platform/linux/curl_http.h"
#include "platform/services.h"
#include "server.h"
#include "speech.h"
#include "storage/config.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "voice/base64.h"
#include "voice/voice.h"

using testing::HasSubstr;

namespace {

class ClientAgainstLocalBackend : public testing::Test {
 protected:
  void SetUp() override {
    wf::local_backend::Options o;
    const char* fixed_port = std::getenv("WF_TEST_BACKEND_PORT");
    const char* public_url = std::getenv("WF_TEST_BACKEND_URL");
    o.port = fixed_port ? std::atoi(fixed_port) : 0;
    o.data_dir = backend_dir.str();
    o.anon_key = wf::config::from_environment().SUPABASE_ANON_KEY;
    backend = std::make_unique<wf::local_backend::LocalBackend>(o);
    const int port = backend->start();

    saved = wf::config::values();
    wf::config::Values v = saved;
    v.SUPABASE_URL = public_url ? std::string(public_url) : "http://127.0.0.1:" + std::to_string(port);
    v.SUPABASE_ANON_KEY = o.anon_key;
    v.WRENFOLD_API_BASE = v.SUPABASE_URL + "/functions/v1";
    wf::config::replace(v);
    wf::platform::services().http = std::make_shared<wf::platform::linux_os::CurlHttpClient>();
    wf::platform::services().clock = clock;
  }
  void TearDown() override {
    wf::platform::services().clock = std::make_shared<wf::platform::SystemClock>();
    wf::config::replace(saved);
    backend->stop();
  }

  // Turns a phrase into what the app would send as a recording: synthesised at 16000 Hz, wrapped
  // as WAV, then encoded as base64.
  static std::string wav_b64(const std::string& said) {
    return wf::base64::encode(
        wf::local_backend::speech::encode_wav(wf::local_backend::speech::synthesize(said, 16000), 16000));
  }

  // Declared before the backend, which is therefore destroyed while its folder still exists.
  wf::test::TempDir appdata, backend_dir;
  wf::test::ScopedEnv env{"APPDATA", appdata.str().c_str()};
  // Starts at the present time, so that the expiry times the backend gives make sense to the
  // client.
  std::shared_ptr<wf::test::TestClock> clock =
      std::make_shared<wf::test::TestClock>(static_cast<double>(std::time(nullptr)));
  std::unique_ptr<wf::local_backend::LocalBackend> backend;
  wf::config::Values saved;
};

// Builds the first turn of a voice conversation: a system prompt, then one user message with two
// parts, the quoted selection as text and the spoken question as audio.
wf::voice::Messages about(const std::string& selection, const std::string& question_b64) {
  return wf::voice::Messages::array(
      {{{"role", "system"}, {"content", "You are a friendly writing helper for someone with dyslexia."}},
       {{"role", "user"},
        {"content",
         {{{"type", "text"}, {"text", "Selected text: \"" + selection + "\""}},
          {{"type", "input_audio"}, {"input_audio", {{"data", question_b64}, {"format", "wav"}}}}}}}});
}

TEST_F(ClientAgainstLocalBackend, SignUpSignInRefreshAndSignOut) {
  auto up = wf::auth::sign_up("reader@example.org", "correct horse");
  EXPECT_FALSE(up.value("access_token", "").empty());
  EXPECT_TRUE(wf::auth::is_signed_in());
  EXPECT_EQ(wf::auth::get_current_email(), "reader@example.org");

  // Ends the session only. The account stays on the backend, which the sign-ins below rely on.
  wf::auth::sign_out();
  EXPECT_FALSE(wf::auth::is_signed_in());
  try {
    wf::auth::sign_in("reader@example.org", "wrong password");
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const wf::AuthError& e) {
    // The backend's own wording reaches the user unchanged, here and for the taken address.
    EXPECT_STREQ(e.what(), "Invalid login credentials");
  }
  try {
    wf::auth::sign_up("reader@example.org", "another one");
    ADD_FAILURE() << "a taken address was accepted";
  } catch (const wf::AuthError& e) {
    EXPECT_STREQ(e.what(), "User already registered");
  }
  EXPECT_NO_THROW(wf::auth::request_password_reset("reader@example.org"));

  wf::auth::sign_in("reader@example.org", "correct horse");
  const auto first = wf::auth::get_valid_access_token();
  // Asserted, not just expected, because the token is dereferenced below.
  ASSERT_TRUE(first);
  // An hour on, the client refreshes, and the new token is accepted by the table.
  clock->set(clock->now() + 3600);
  // The clock stands a full token lifetime of 3600 seconds on, so the stored token no longer
  // serves and a new one is fetched.
  const auto second = wf::auth::get_valid_access_token();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_THAT(wf::usage::get_remote_summary(), HasSubstr("tokens today"));
}

TEST_F(ClientAgainstLocalBackend, UsageIsShownAndTheLimitRefusesFurtherAnswers) {
  wf::auth::sign_up("reader@example.org", "correct horse");
  EXPECT_EQ(wf::usage::get_remote_summary(), "0 / 10,000 tokens today (0%) \u2014 free plan");

  // One answer about a very long selection uses the whole free allowance.
  std::string selection;
  while (selection.size() < 40000) selection += "The cat sat on the mat. ";
  // At four characters a token, 40,000 characters make up the free 10,000. The allowance is
  // checked before the answer, so this one is still given in full.
  auto [transcript, pcm] = wf::voice::stream_chat_with_audio(about(selection, wav_b64("is this right")));
  EXPECT_FALSE(transcript.empty());
  auto data = wf::usage::get_remote_usage_data();
  // The message is evaluated only when the assertion fails, so an empty error is not dereferenced.
  ASSERT_FALSE(data.error) << *data.error;
  EXPECT_GE(data.tokens_used, 10000);
  EXPECT_EQ(data.limit, 10000);
  // A tiny request is refused as well: what counts is the usage so far, not the size of what is
  // asked.
  EXPECT_THROW(wf::voice::stream_chat_with_audio(about("Hello.", wav_b64("is this right"))),
               wf::UsageLimitExceeded);
  EXPECT_THROW(wf::voice::classify_yes_no_from_audio(wav_b64("yes")), wf::UsageLimitExceeded);

  // Raises the limit for the same day and the same session; no new sign-in is needed.
  backend->set_plan("reader@example.org", "premium");
  EXPECT_THAT(wf::usage::get_remote_summary(), HasSubstr("/ 40,000 tokens today"));
  EXPECT_THAT(wf::usage::get_remote_summary(), HasSubstr("\u2014 premium plan"));
}

TEST_F(ClientAgainstLocalBackend, CorrectionCountsTokensUntilTheLimit) {
  wf::auth::sign_up("reader@example.org", "correct horse");
  EXPECT_EQ(wf::llm_correction::correct_text("I beleive teh cat sat on teh mat"),
            "I believe the cat sat on the mat");
  // Outer spaces and the blank line survive, and each line gets its capital.
  EXPECT_EQ(wf::llm_correction::correct_text("  i went home\n\nit was late  "),
            "  I went home\n\nIt was late  ");
  auto data = wf::usage::get_remote_usage_data();
  ASSERT_FALSE(data.error) << *data.error;
  EXPECT_GT(data.tokens_used, 0);

  // 1996 characters in and out: 499 + 499 tokens a request, so the eleventh request is refused.
  std::string text;
  while (text.size() < 1996) text += "Cat. ";
  // The loop stops at 2000 characters; cutting to 1996 makes it an exact multiple of four, 499
  // tokens without rounding.
  text.resize(1996);
  int accepted = 0;
  try {
    // Counts a request only after it returned, so a refusal leaves the number of accepted ones.
    // The bound of 20 ends the loop if no refusal comes.
    for (; accepted < 20; ++accepted) wf::llm_correction::correct_text(text);
  } catch (const wf::UsageLimitExceeded& e) {
    EXPECT_STREQ(e.what(), "Daily usage limit reached.");
  }
  // Ten requests come to 9980, just short of the limit. The two short corrections above add about
  // 30 tokens, and it is they that carry the total past 10,000 before the eleventh.
  EXPECT_EQ(accepted, 10);
  EXPECT_THAT(wf::usage::get_remote_summary(), HasSubstr("tokens today (10"));

  wf::auth::sign_out();
  EXPECT_THROW(wf::llm_correction::correct_text("teh"), wf::NotSignedIn);
}

TEST_F(ClientAgainstLocalBackend, SpokenAnswerAndRecognisedAnswers) {
  wf::auth::sign_up("reader@example.org", "correct horse");
  auto [transcript, pcm] =
      wf::voice::stream_chat_with_audio(about("I beleive teh cat sat on teh mat", wav_b64("is this right")));
  EXPECT_THAT(transcript, HasSubstr("believe, spelled b e l i e v e"));
  EXPECT_EQ(pcm.size() % 2, 0u);
  // Samples take two bytes, so this is more than one second of speech.
  EXPECT_GT(pcm.size(), 2u * wf::voice::PCM_SAMPLE_RATE);

  EXPECT_EQ(wf::voice::classify_yes_no_from_audio(wav_b64("yes")), "YES");
  EXPECT_EQ(wf::voice::classify_yes_no_from_audio(wav_b64("no")), "NO");

  // The history that both intent questions share: the first turn and, below it, an assistant's
  // reply.
  auto conversation = about("I beleive it", wav_b64("is this right"));
  conversation.push_back({{"role", "assistant"}, {"content", transcript}});
  auto with_answer = [&](const std::string& said) {
    // Works on a copy, so "stop" is not judged with "fix it" still in the conversation.
    auto c = conversation;
    c.push_back(
        {{"role", "user"},
         {"content",
          {{{"type", "input_audio"}, {"input_audio", {{"data", wav_b64(said)}, {"format", "wav"}}}}}}});
    return c;
  };
  EXPECT_EQ(wf::voice::classify_intent(with_answer("fix it")), "FIX");
  EXPECT_EQ(wf::voice::classify_intent(with_answer("stop")), "STOP");
}

TEST_F(ClientAgainstLocalBackend, SignedOutRequestsAreRefused) {
  // The empty recording does not matter, as the missing session is noticed first.
  EXPECT_THROW(wf::voice::stream_chat_with_audio(about("Hello.", "")), wf::NotSignedIn);
  // The summary puts the same condition into words for display instead of throwing.
  EXPECT_EQ(wf::usage::get_remote_summary(), "Not signed in.");
}

}  // namespace
