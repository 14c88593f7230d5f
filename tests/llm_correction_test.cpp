// SPDX-License-Identifier: GPL-3.0-or-later
// The correction request against the fake backend on loopback, with auth.json in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "account/auth.h"
#include "account/errors.h"
#include "correction/llm_correction.h"
#include "platform/services.h"
#include "storage/config.h"
#include "support/fake_backend.h"
#include "support/nested_json.h"
#include "support/recording_http.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using wf::llm_correction::correct_text;
using wf::llm_correction::SelectionTooLong;
using wf::test::Endpoint;
using wf::test::FakeBackend;
using wf::test::Reply;

namespace {

// Joins n numbered words with single spaces, so words(3) is "w0 w1 w2". There is no space at
// either end: a text joined to it directly would merge with its last word, and a case has to bring
// its own separator.
std::string words(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += (k ? " w" : "w") + std::to_string(k);
  return s;
}

class LlmCorrection : public testing::Test {
 protected:
  void SetUp() override {
    fake.install();
    recorder = wf::test::RecordingHttp::install();
  }
  void TearDown() override { wf::platform::services().http.reset(); }

  wf::test::TempDir appdata;
  // Has to stay below appdata: members are constructed in order of declaration, and this one reads
  // the folder's path.
  wf::test::ScopedEnv env{"APPDATA", appdata.str().c_str()};
  FakeBackend fake;
  std::shared_ptr<wf::test::RecordingHttp> recorder;
};

}  // namespace

TEST_F(LlmCorrection, SendsTheTextAsGivenWithTheBearerToken) {
  const std::string token = fake.sign_in();
  // Drops what signing in sent, so that the checks below concern the correction alone.
  fake.clear_requests();
  // Outer spaces, a CRLF and misspellings: trimming or line-end conversion on the way out would
  // show in the JSON compared below.
  const std::string text = "  I recieve teh letter\r\nyesterday.\n";
  EXPECT_EQ(correct_text(text), FakeBackend::default_correction(text));

  const auto r = fake.last(Endpoint::Correct);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/functions/v1/correct");
  EXPECT_EQ(r.json(), json({{"text", text}}));
  EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The function is called with the user's token alone.
  EXPECT_FALSE(r.has_header("apikey"));
  // Time-outs never travel over the wire, so they are read from the recorder and not from the
  // fake.
  EXPECT_EQ(recorder->last().connect_timeout, 30s);
  EXPECT_EQ(recorder->last().read_timeout, 30s);
  EXPECT_EQ(fake.count(Endpoint::Correct), 1u);
}

TEST_F(LlmCorrection, BlankTextComesBackWithoutARequest) {
  // The signed-out round shows that blank text is handled before the session is looked up;
  // otherwise it would end in NotSignedIn.
  for (bool signed_in : {false, true}) {
    if (signed_in) fake.sign_in();
    // The last text is whitespace outside ASCII, which a check of single bytes would take for
    // content.
    for (const std::string text : {"", "   ", " \n\t\r\n ", "\xE3\x80\x80\xC2\xA0"}) {
      EXPECT_EQ(correct_text(text), text);
    }
  }
  EXPECT_EQ(fake.count(Endpoint::Correct), 0u);
}

TEST_F(LlmCorrection, WordLimitComesBeforeTheSession) {
  struct Case {
    std::string text;
    bool too_long;
    // What the exception must report when too_long is set; for the other cases it only labels the
    // trace.
    std::size_t count;
  };
  // The limit is inclusive: 2000 words pass and 2001 do not. In the last row an em space that did
  // not separate would join two words, giving 1000 + 1001 - 1 = 2000, and the text would wrongly
  // be accepted.
  const std::vector<Case> cases = {
      {words(2000), false, 2000},
      {words(2001), true, 2001},
      {"\n " + words(2000) + " \t\n", false, 2000},              // surrounding whitespace adds nothing
      {words(1999) + "\tlast\nword", true, 2001},                // tabs and line breaks separate words
      {words(1000) + "\xE2\x80\x83" + words(1001), true, 2001},  // so does an em space
  };
  for (bool signed_in : {false, true}) {
    if (signed_in) fake.sign_in();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.count) + (signed_in ? " signed in" : " signed out"));
      // Starts the count afresh, so that the 0 or 1 expected below belongs to this case.
      fake.clear_requests();
      try {
        correct_text(c.text);
        // Reached only if correct_text returned, which needs both a text within the limit and a
        // session.
        EXPECT_FALSE(c.too_long);
        EXPECT_TRUE(signed_in);
        EXPECT_EQ(fake.count(Endpoint::Correct), 1u);
      } catch (const SelectionTooLong& e) {
        EXPECT_TRUE(c.too_long);
        EXPECT_EQ(e.word_count(), c.count);
        EXPECT_EQ(std::string(e.what()), "Selection too long: " + std::to_string(c.count) + " words");
        EXPECT_EQ(fake.count(Endpoint::Correct), 0u);
      } catch (const wf::NotSignedIn&) {
        // A short text without a session. A long one must not end here, as its length is judged
        // first.
        EXPECT_FALSE(c.too_long);
        EXPECT_FALSE(signed_in);
        EXPECT_EQ(fake.count(Endpoint::Correct), 0u);
      }
    }
  }
}

TEST_F(LlmCorrection, AnswersAndTheirOutcomes) {
  // General stands for an error that has no type of its own, told apart by its message.
  enum class Outcome { Text, NotSignedIn, UsageLimit, General };
  struct Case {
    const char* name;
    Reply reply;
    Outcome outcome;
    std::string text;  // the result, or a part of the error's message
  };
  // The status is judged before the body: the 429 row carries a usable corrected string and still
  // has to end as the usage limit. A missing corrected key falls back to the input, while one that
  // is present but not a string is an error.
  const std::vector<Case> cases = {
      {"corrected string, not trimmed", Reply::json({{"corrected", "  The text.\n"}, {"model", "x"}}),
       Outcome::Text, "  The text.\n"},
      {"empty object gives the input", Reply::json(json::object()), Outcome::Text, "teh text"},
      {"empty corrected string", Reply::json({{"corrected", ""}}), Outcome::Text, ""},
      {"429 whatever the body", Reply::json({{"corrected", "x"}, {"error", "unauthorized"}}, 429),
       Outcome::UsageLimit, ""},
      {"401", Reply::json({{"msg", "Invalid JWT"}}, 401), Outcome::NotSignedIn, ""},
      {"500", Reply::text("boom", 500), Outcome::General, "500"},
      {"400", Reply::json({{"error", "bad"}}, 400), Outcome::General, "400"},
      {"body not JSON", Reply::text("<html>oops</html>", 200), Outcome::General, "parse"},
      {"JSON array", Reply::json(json::array({"corrected"})), Outcome::General, "not a JSON object"},
      {"JSON string", Reply::json("the text"), Outcome::General, "not a JSON object"},
      {"corrected null", Reply::json({{"corrected", nullptr}}), Outcome::General, "not a string but null"},
      {"corrected number", Reply::json({{"corrected", 5}}), Outcome::General, "not a string but number"},
      {"nested 100,000 levels",
       Reply::text("{\"corrected\": \"x\", \"extra\": " + wf::test::nested_arrays(100000) + "}", 200),
       Outcome::General, "nested too deeply"},
  };
  fake.sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.push(Endpoint::Correct, c.reply);
    // The handlers go from particular to general. std::exception has to stay last, since it would
    // also take the types derived from it.
    try {
      const std::string got = correct_text("teh text");
      EXPECT_EQ(c.outcome, Outcome::Text);
      EXPECT_EQ(got, c.text);
    } catch (const wf::UsageLimitExceeded& e) {
      EXPECT_EQ(c.outcome, Outcome::UsageLimit);
      EXPECT_STREQ(e.what(), "Daily usage limit reached.");
    } catch (const wf::NotSignedIn&) {
      EXPECT_EQ(c.outcome, Outcome::NotSignedIn);
    } catch (const wf::NetworkError& e) {
      // An answer that arrived, however bad, must not be reported as a failure of the connection.
      ADD_FAILURE() << "NetworkError: " << e.what();
    } catch (const SelectionTooLong& e) {
      ADD_FAILURE() << "SelectionTooLong: " << e.what();
    } catch (const std::exception& e) {
      EXPECT_EQ(c.outcome, Outcome::General);
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
  // A 401 is not retried and the token not refreshed.
  EXPECT_EQ(fake.count(Endpoint::Correct), cases.size());
  EXPECT_EQ(fake.count(Endpoint::Refresh), 0u);
}

TEST_F(LlmCorrection, TransportFailuresAreNetworkErrors) {
  fake.sign_in();
  struct Case {
    const char* name;
    Reply reply;
  };
  // The first body is over 2000 characters long but is cut after 10, so the client has a status
  // and then loses the connection.
  std::vector<Case> cases = {
      {"connection cut mid-body", Reply::json({{"corrected", std::string(2000, 'x')}}).cut_after(10)},
      {"no answer within the time-out", Reply::never()},
  };
  // With the usual 30 seconds the reply that never comes would hold the test up for that long.
  recorder->shorten_timeouts(300ms);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.push(Endpoint::Correct, c.reply);
    EXPECT_THROW(correct_text("teh text"), wf::NetworkError);
  }
  // Lets go of the request that is still waiting for its answer before the fixture is taken down.
  fake.release_hanging();
}

TEST_F(LlmCorrection, UnreachableBackendIsANetworkError) {
  // Has to come before the address is changed: without a session the call would end in NotSignedIn
  // and never try to connect.
  fake.sign_in();
  // Point the backend address at a port where nothing listens any more.
  std::uint16_t closed_port;
  {
    // Goes away at the end of the block and gives up its port, while the number lives on in
    // closed_port.
    FakeBackend gone;
    closed_port = gone.port();
  }
  auto v = wf::config::values();
  v.WRENFOLD_API_BASE = "http://127.0.0.1:" + std::to_string(closed_port) + "/functions/v1";
  wf::config::replace(v);
  try {
    correct_text("teh text");
    ADD_FAILURE() << "no error";
  } catch (const wf::NetworkError& e) {
    EXPECT_STRNE(e.what(), "");
  }
}

TEST_F(LlmCorrection, NoSessionIsNotSignedIn) {
  EXPECT_THROW(correct_text("teh text"), wf::NotSignedIn);
  // The missing session is noticed on the client's side, before anything is sent.
  EXPECT_EQ(fake.count(Endpoint::Correct), 0u);
}
