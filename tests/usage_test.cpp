// SPDX-License-Identifier: GPL-3.0-or-later
// The usage summary against the fake backend's usage_daily table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "account/auth.h"
#include "account/errors.h"
#include "account/usage.h"
#include "platform/services.h"
#include "storage/config.h"
#include "support/fake_backend.h"
#include "support/nested_json.h"
#include "support/recording_http.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using wf::test::Endpoint;
using wf::test::FakeBackend;
using wf::test::Reply;
namespace usage = wf::usage;

namespace {

// 2026-12-20 23:30 UTC, which is already 2026-12-21 in the test's time zone (UTC+2).
constexpr double T = 1797809400.0;
// row() falls back to this day, so a case that names no day counts as today's usage.
constexpr const char* TODAY = "2026-12-21";
constexpr const char* UTC_DAY = "2026-12-20";

// The member initialisers set up the environment (temporary APPDATA, TZ). SetUp then builds on it
// and ends with a signed-in session, whose token the header check needs.
class UsageTest : public testing::Test {
 protected:
  // tzset has to run after the member env_tz has set TZ, because the C library keeps the zone it
  // read earlier. Otherwise T could still fall on 2026-12-20.
  void SetUp() override {
    ::tzset();
    fake.install();
    recorder = wf::test::RecordingHttp::install();
    // The clock is replaced before sign_in, so the session is made under the same clock that a
    // later test moves forward.
    wf::platform::services().clock = clock;
    token = fake.sign_in();
  }
  void TearDown() override {
    // The services are shared by the whole process, so a clock standing at T would otherwise reach
    // the tests that follow.
    wf::platform::services().clock = std::make_shared<wf::platform::SystemClock>();
    // TZ must be restored before tzset runs again, and member destruction would come too late for
    // that.
    env_tz.reset();
    ::tzset();
  }

  wf::test::TempDir appdata;
  // Declared after appdata because it takes the path from it. Destruction runs in reverse, so the
  // override ends while the directory still exists.
  wf::test::ScopedEnv env{"APPDATA", appdata.str().c_str()};
  // POSIX zone strings count the offset westwards, so WFT-2 is two hours ahead of UTC.
  std::unique_ptr<wf::test::ScopedEnv> env_tz = std::make_unique<wf::test::ScopedEnv>("TZ", "WFT-2");
  FakeBackend fake;
  std::shared_ptr<wf::test::RecordingHttp> recorder;
  std::shared_ptr<wf::test::TestClock> clock = std::make_shared<wf::test::TestClock>(T);
  std::string token;
};

// A discarded value leaves its key out, whereas nullptr stores a JSON null, so a missing member
// and a null one are tested apart.
json row(json plan, json tokens, json day = TODAY) {
  json r = json::object();
  if (!plan.is_discarded()) r["plan"] = plan;
  if (!tokens.is_discarded()) r["tokens_used"] = tokens;
  r["day"] = day;
  return r;
}

const json kAbsent = json(json::value_t::discarded);

}  // namespace

// The percentage is cut, not rounded: 1,000 of 40,000 is 2.5 and shows 2. It is not capped either,
// so 12,500 of 10,000 shows 125.
TEST_F(UsageTest, SummaryLines) {
  struct Case {
    json rows;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {json::array({row("free", 1234)}), "1,234 / 10,000 tokens today (12%) \u2014 free plan"},
      {json::array(), "0 / 10,000 tokens today (0%) \u2014 free plan"},
      {json::array({row("premium", 500, "2026-12-20")}), "0 / 40,000 tokens today (0%) \u2014 premium plan"},
      {json::array({row(" Premium ", 1000)}), "1,000 / 40,000 tokens today (2%) \u2014 premium plan"},
      {json::array({row("Team", 1)}), "1 / 10,000 tokens today (0%) \u2014 team plan"},
      // The whole white-space set is trimmed, and lower case is Unicode's.
      {json::array({row("premium\u00a0", 400)}), "400 / 40,000 tokens today (1%) \u2014 premium plan"},
      {json::array({row("\u3000PREMIUM\u2029", 400)}), "400 / 40,000 tokens today (1%) \u2014 premium plan"},
      {json::array({row("PR\u00c9MIUM", 1)}), "1 / 10,000 tokens today (0%) \u2014 pr\u00e9mium plan"},
      {json::array({row("\u0130STANBUL \u0394\u03a3", 1)}),
       "1 / 10,000 tokens today (0%) \u2014 istanbul \u03b4\u03c3 plan"},
      {json::array({row("\u00a0\u2003", 10)}), "10 / 10,000 tokens today (0%) \u2014 free plan"},
      {json::array({row("free", 9999)}), "9,999 / 10,000 tokens today (99%) \u2014 free plan"},
      {json::array({row("free", 12500)}), "12,500 / 10,000 tokens today (125%) \u2014 free plan"},
      {json::array({row("premium", 1234567)}), "1,234,567 / 40,000 tokens today (3086%) \u2014 premium plan"},
      {json::array({row(nullptr, 100)}), "100 / 10,000 tokens today (1%) \u2014 free plan"},
      {json::array({row("", 100)}), "100 / 10,000 tokens today (1%) \u2014 free plan"},
      {json::array({row(kAbsent, 100)}), "100 / 10,000 tokens today (1%) \u2014 free plan"},
      // The local date decides, not the UTC one.
      {json::array({row("free", 4000, UTC_DAY)}), "0 / 10,000 tokens today (0%) \u2014 free plan"},
      // Only the first row counts.
      {json::array({row("free", 5), row("premium", 7000)}), "5 / 10,000 tokens today (0%) \u2014 free plan"},
      // Counts that are not whole numbers.
      {json::array({row("free", kAbsent)}), "0 / 10,000 tokens today (0%) \u2014 free plan"},
      {json::array({row("free", nullptr)}), "0 / 10,000 tokens today (0%) \u2014 free plan"},
      {json::array({row("free", "1200")}), "0 / 10,000 tokens today (0%) \u2014 free plan"},
      {json::array({row("free", 1299.9)}), "1,299 / 10,000 tokens today (12%) \u2014 free plan"},
      // Blank plan names count as free.
      {json::array({row("   ", 10)}), "10 / 10,000 tokens today (0%) \u2014 free plan"},
      {json::array({row(42, 10)}), "10 / 10,000 tokens today (0%) \u2014 free plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows.dump());
    fake.set_usage_rows(c.rows);
    EXPECT_EQ(usage::get_remote_summary(), c.summary);
  }
}

TEST_F(UsageTest, RequestAndRecord) {
  fake.set_usage_rows(json::array({row(" PREMIUM ", 2500)}));
  const auto d = usage::get_remote_usage_data();
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.plan, "premium");
  EXPECT_EQ(d.tokens_used, 2500);
  EXPECT_EQ(d.limit, 40000);

  const auto r = fake.last(Endpoint::Usage);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/rest/v1/usage_daily");
  // The query selects the day without filtering on it, so comparing it with today is left to the
  // client.
  EXPECT_EQ(r.query, "select=plan,tokens_used,day");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(r.header("apikey"), FakeBackend::kAnonKey);
  EXPECT_FALSE(r.has_header("Content-Type"));
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(recorder->last().read_timeout, 10s);
  EXPECT_EQ(recorder->last().connect_timeout, 10s);

  EXPECT_EQ(usage::PLAN_LIMITS().at("free"), 10000);
  EXPECT_EQ(usage::PLAN_LIMITS().at("premium"), 40000);
  EXPECT_EQ(usage::PLAN_LIMITS().size(), 2u);
}

// Each reply is pushed once for the record and once for the summary, since the summary makes a
// request of its own.
TEST_F(UsageTest, FailuresGiveTheirOwnText) {
  const std::string url = fake.url() + "/rest/v1/usage_daily?select=plan,tokens_used,day";
  struct Case {
    Reply reply;
    std::string text;  // expected text, or a part of it when partial
    bool partial = false;
  };
  // Status errors are told by code and URL, so the server's "boom" does not appear. The plan
  // nested 100,000 arrays deep must end in the ordinary wrong-shape text.
  const std::vector<Case> cases = {
      {Reply::json({{"message", "boom"}}, 500), "500 Server Error for url: " + url},
      {Reply::json({{"message", "JWT expired"}}, 401), "401 Client Error for url: " + url},
      {Reply::text("<html>maintenance</html>", 200, "text/html"), "parse error", true},
      {Reply::json({{"plan", "free"}}), "Unexpected usage data from the server."},
      {Reply::json(json::array({"free"})), "Unexpected usage data from the server."},
      {Reply::text("[{\"plan\": " + wf::test::nested_arrays(100000) + "}]", 200, "application/json"),
       "Unexpected usage data from the server."},
      {Reply::json(json::array({row("free", 1)})).cut_after(4), url, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake.push(Endpoint::Usage, c.reply);
    const auto d = usage::get_remote_usage_data();
    ASSERT_TRUE(d.error);
    if (c.partial)
      EXPECT_THAT(*d.error, HasSubstr(c.text));
    else
      EXPECT_EQ(*d.error, c.text);
    // A failed fetch leaves the plan empty and the limit 0, so callers must test error first.
    EXPECT_EQ(d.plan, "");
    EXPECT_EQ(d.limit, 0);
    fake.push(Endpoint::Usage, c.reply);
    EXPECT_EQ(usage::get_remote_summary(), *d.error);
  }

  // Without this the reply that never comes would hold the test for the full 10 s read timeout.
  recorder->shorten_timeouts(200ms);
  fake.push(Endpoint::Usage, Reply::never());
  EXPECT_THAT(usage::get_remote_summary(), HasSubstr("Read timed out"));
}

TEST_F(UsageTest, WithoutASession) {
  wf::auth::sign_out();
  EXPECT_EQ(usage::get_remote_summary(), "Not signed in.");
  const auto d = usage::get_remote_usage_data();
  EXPECT_EQ(d.error, "Not signed in.");
  EXPECT_EQ(fake.count(Endpoint::Usage), 0u);
}

TEST_F(UsageTest, UnreachableTableAndUnreachableRefresh) {
  // The table unreachable: its transport text is shown.
  wf::config::Values v = wf::config::values();
  {
    // This second backend serves to obtain a URL at which nothing answers once the block has
    // ended.
    FakeBackend gone;
    v.SUPABASE_URL = gone.url();
  }
  wf::config::replace(v);
  const std::string text = usage::get_remote_summary();
  EXPECT_THAT(text, HasSubstr(v.SUPABASE_URL + "/rest/v1/usage_daily"));

  // A refresh that is due and cannot reach the service: NetworkError reaches the caller.
  clock->advance(3600);
  // An unreachable table becomes text but an unreachable refresh throws, so callers need a handler
  // as well as the error field.
  EXPECT_THROW(usage::get_remote_summary(), wf::NetworkError);
  EXPECT_THROW(usage::get_remote_usage_data(), wf::NetworkError);
}
