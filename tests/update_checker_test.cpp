// SPDX-License-Identifier: GPL-3.0-or-later
// The update check and the update loop against the fake backend's manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "account/update_checker.h"
#include "platform/services.h"
#include "shell/update_loop.h"
#include "storage/config.h"
#include "support/fake_backend.h"
#include "support/nested_json.h"
#include "support/recording_http.h"
#include "support/test_clock.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using wf::test::Endpoint;
using wf::test::FakeBackend;
using wf::test::Reply;
using wf::test::TestClock;
namespace uc = wf::update_checker;
namespace loop = wf::update_loop;

namespace {

// Notes a message before it throws, so a failed attempt is counted as well and a test can see
// whether the loop tries again.
class RecordingIcon : public wf::platform::TrayIcon {
 public:
  void run_detached() override {}
  void stop() override {}
  void notify(const std::string& message, const std::string& title) override {
    notes.emplace_back(message, title);
    if (fail) throw std::runtime_error("no notification daemon");
  }
  std::vector<std::pair<std::string, std::string>> notes;
  bool fail = false;
};

// Puts the update check and its loop on a fake server and a test clock, so that waits of hours
// take no real time. The update state is process-wide and is therefore cleared both before and
// after a test.
class UpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    fake.install();
    recorder = wf::test::RecordingHttp::install();
    wf::platform::services().clock = clock;
    loop::_set_update_state({});
  }
  void TearDown() override {
    wf::platform::services().clock = std::make_shared<wf::platform::SystemClock>();
    loop::_set_update_state({});
  }
  // Takes the version and address as JSON values rather than strings, so that tests can also send
  // numbers, null or booleans.
  void manifest(const json& version, const json& url = "https://example.invalid/Wrenfold-setup.exe") {
    json m = {{"version", version}, {"url", url}, {"notes", "Faster corrections."}};
    fake.set_manifest(m);
  }
  // Runs the loop for the given number of checks; gives what it wrote to standard output.
  std::string run_loop(long checks) {
    // The loop checks first and sleeps afterwards, so a number of checks has one sleep fewer
    // between them. For 3 checks, two sleeps pass and the third throws Stopped.
    clock->stop_after(checks - 1);
    testing::internal::CaptureStdout();
    // The loop has no normal end; the clock's exception is the way out, and it has to pass through
    // the loop uncaught.
    EXPECT_THROW(loop::_check_for_updates_loop(icon), TestClock::Stopped);
    return testing::internal::GetCapturedStdout();
  }

  FakeBackend fake;
  std::shared_ptr<wf::test::RecordingHttp> recorder;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<RecordingIcon> icon = std::make_shared<RecordingIcon>();
};

}  // namespace

// A version written as the expected parts: "-1" is minus one; digits of any length.
std::vector<uc::VersionPart> parts(std::vector<std::string> texts) {
  std::vector<uc::VersionPart> out;
  for (auto& t : texts) {
    uc::VersionPart p;
    // The text is split into sign and digits with no tidying, so expected values must be written
    // in reduced form: "7" for a parsed "007", and "0" for "-0".
    p.negative = t.starts_with('-');
    p.digits = p.negative ? t.substr(1) : t;
    out.push_back(p);
  }
  return out;
}

// One bad part spoils the whole version, which then becomes the single part 0: "1.5.0-beta" gives
// {0}, not {1, 5, 0}. White space around a part and a leading sign are accepted, but not a space
// between sign and digits, as in "+ 1". A minus before zero is dropped, so "-0.2" gives {0, 2}.
TEST(ParseVersion, Table) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"1.4.0", {"1", "4", "0"}},
      {" 1.5.0 ", {"1", "5", "0"}},
      {"1. 2 .+3", {"1", "2", "3"}},
      {"-1.2", {"-1", "2"}},
      {"-0.2", {"0", "2"}},
      {"10", {"10"}},
      {"1.10", {"1", "10"}},
      {"007.1", {"7", "1"}},
      {"v1.5.0", {"0"}},
      {"1.5.0-beta", {"0"}},
      {"1..2", {"0"}},
      {"", {"0"}},
      {"   ", {"0"}},
      {"1.", {"0"}},
      {".1", {"0"}},
      {"1.0x", {"0"}},
      {"+ 1", {"0"}},
      {"1,2", {"0"}},
      // Parts of any length, and the whole white-space set around the version and its parts.
      {"99999999999999999999", {"99999999999999999999"}},
      {"1.000000000000000000000000000042", {"1", "42"}},
      {"1.5.0\u00a0", {"1", "5", "0"}},
      {"\u3000\u20281.\u20095", {"1", "5"}},
      {"\u00851.5\u0085", {"1", "5"}},
      {"1.5\u200b", {"0"}},  // a zero-width space is no white space
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(uc::_parse_version(text), parts(expected)) << '"' << text << '"';
}

// The long values lie around the limits of 64-bit integers, where a parser of fixed width would
// overflow or wrap. The short ones fix two rules: parts compare as numbers, so 1.9 is older than
// 1.10, and a version that is the beginning of a longer one is older, so 1.4 comes before 1.4.0.
TEST(ParseVersion, PartsCompareByValueWhateverTheirLength) {
  // Each version is older than the next.
  const std::vector<std::string> ordered = {"-99999999999999999999999",
                                            "-18446744073709551617",
                                            "-2",
                                            "0",
                                            "1.4",
                                            "1.4.0",
                                            "1.4.1",
                                            "1.9",
                                            "1.10",
                                            "9223372036854775807",
                                            "9223372036854775808",
                                            "18446744073709551616",
                                            "100000000000000000000.0",
                                            "100000000000000000000.1"};
  // Compares neighbours in both directions, so an ordering that answers "less" both ways fails
  // too.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    SCOPED_TRACE(ordered[i] + " < " + ordered[i + 1]);
    EXPECT_LT(uc::_parse_version(ordered[i]), uc::_parse_version(ordered[i + 1]));
    EXPECT_GT(uc::_parse_version(ordered[i + 1]), uc::_parse_version(ordered[i]));
  }
  // Leading zeros and the sign of zero must not make equal versions differ.
  EXPECT_EQ(uc::_parse_version("01.0004"), uc::_parse_version("1.4"));
  EXPECT_EQ(uc::_parse_version("-0"), uc::_parse_version("0"));
}

TEST_F(UpdateTest, VersionsAgainstThisBuild) {
  // The table below is written against this version. When it is raised, the cases need new values,
  // so the test stops here rather than fail row by row.
  ASSERT_STREQ(wf::config::APP_VERSION, "1.4.0");
  struct Case {
    json version;
    bool available;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"1.4.0", false, ""},
      {"1.4.1", true, "1.4.1"},
      {"1.10.0", true, "1.10.0"},
      {"1.4", false, ""},
      {" 1.5.0 ", true, "1.5.0"},
      {"v1.5.0", false, ""},
      {"1.5.0-beta", false, ""},
      {"1.3.9", false, ""},
      {"1.4.0.1", true, "1.4.0.1"},
      {"1.4.99999999999999999999", true, "1.4.99999999999999999999"},
      {"1.5.0\u00a0", true, "1.5.0"},
      {"\u20031.5.0\u3000", true, "1.5.0"},
      {"2", true, "2"},
      {2, true, "2"},
      {1.5, true, "1.5"},
      {"", false, ""},
      {nullptr, false, ""},
      {true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump());
    manifest(c.version);
    const auto r = uc::check_for_update();
    EXPECT_EQ(r.available, c.available);
    EXPECT_EQ(r.version, c.shown);
    if (c.available) {
      EXPECT_EQ(r.url, "https://example.invalid/Wrenfold-setup.exe");
      EXPECT_EQ(r.notes, "Faster corrections.");
    }
  }
}

// A higher version alone is not enough: the address must be a string that isn't empty. Missing
// notes become an empty string, and an unknown field such as size is ignored.
TEST_F(UpdateTest, ManifestFields) {
  fake.set_manifest({{"version", "9.0.0"}});
  EXPECT_FALSE(uc::check_for_update().available);
  for (const json& url : {json(""), json(nullptr), json(17)}) {
    const json m = {{"version", "9.0.0"}, {"url", url}};
    fake.set_manifest(m);
    EXPECT_FALSE(uc::check_for_update().available) << m.dump();
  }
  fake.set_manifest({{"version", "1.5.0"}, {"url", "u"}, {"size", 123}});
  const auto r = uc::check_for_update();
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.url, "u");
  EXPECT_EQ(r.notes, "");
}

// Both backend addresses are pointed elsewhere before the check. It must still reach the fake's
// manifest, and without the key or the authorisation header.
TEST_F(UpdateTest, PlainGetOfTheFixedAddress) {
  // The manifest does not follow the backend address.
  wf::config::Values v = wf::config::values();
  v.SUPABASE_URL = "http://127.0.0.1:9";
  v.WRENFOLD_API_BASE = "http://127.0.0.1:9/functions/v1";
  wf::config::replace(v);
  manifest("1.5.0");
  EXPECT_TRUE(uc::check_for_update().available);
  const auto r = fake.last(Endpoint::Manifest);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/storage/v1/object/public/Wrenfold/latest.json");
  EXPECT_FALSE(r.has_header("apikey"));
  EXPECT_FALSE(r.has_header("Authorization"));
  // Looks at the request as it was handed to the HTTP layer, where the check must add no header of
  // its own; the lines above look at what reached the server.
  EXPECT_TRUE(recorder->last().headers.empty());
  EXPECT_EQ(recorder->last().read_timeout, 8s);
  EXPECT_EQ(recorder->last().connect_timeout, 8s);
}

// Whatever goes wrong, the check must return "not available" and write exactly one line with the
// fixed prefix. Some errors are compared only in part, as their remaining text comes from the
// parser or the network layer.
TEST_F(UpdateTest, FailuresAreLoggedAndNotAvailable) {
  const std::string url = fake.manifest_url();
  const std::string prefix = "[Wrenfold] Update check failed (non-fatal): ";
  struct Case {
    std::function<void()> arrange;
    std::string error;  // exact, or a part when partial
    bool partial = false;
  };
  const std::vector<Case> cases = {
      {[&] {
         fake.push(Endpoint::Manifest, Reply::json({{"message", "Object not found"}}, 404));
       },
       "404 Client Error for url: " + url},
      {[&] { fake.push(Endpoint::Manifest, Reply::text("<html><h1>502</h1></html>", 200, "text/html")); },
       "parse error", true},
      {[&] { fake.push(Endpoint::Manifest, Reply::json(json::array({"1.5.0"}))); },
       "the update manifest is not a JSON object"},
      {[&] {
         // A small body with 100000 nested arrays, which could exhaust the stack of a parser or
         // destructor that recurses once per level.
         fake.push(Endpoint::Manifest,
                   Reply::text("{\"version\": " + wf::test::nested_arrays(100000) + ", \"url\": \"u\"}", 200,
                               "application/json"));
       },
       "the update manifest is nested too deeply"},
      {[&] {
         // The reply breaks off after 10 bytes; the error need only name the address.
         fake.push(Endpoint::Manifest, Reply::json({{"version", "1.5.0"}, {"url", "u"}}).cut_after(10));
       },
       url, true},
      {[&] {
         // Without shorter timeouts this case would sit out the full 8 seconds.
         recorder->shorten_timeouts(200ms);
         fake.push(Endpoint::Manifest, Reply::never());
       },
       "Read timed out", true},
      {[&] {
         wf::config::Values v = wf::config::values();
         // A local backend that is destroyed when this function returns, so its port no longer
         // answers by the time of the check. The case stands last because the loop doesn't put the
         // replaced address back, and a later case would ask the dead server.
         FakeBackend gone;
         v.UPDATE_CHECK_URL = gone.manifest_url();
         wf::config::replace(v);
       },
       "Failed to connect to 127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A good manifest is set first, so a check that missed the arranged failure would find 1.5.0
    // and fail the test.
    manifest("1.5.0");
    c.arrange();
    testing::internal::CaptureStdout();
    const auto r = uc::check_for_update();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.available);
    EXPECT_TRUE(out.starts_with(prefix)) << out;
    EXPECT_TRUE(out.ends_with("\n"));
    // Counts line breaks so that an error text of several lines can't spread over the log.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    if (c.partial)
      EXPECT_THAT(out, HasSubstr(c.error));
    else
      EXPECT_EQ(out, prefix + c.error + "\n");
  }
}

// Three checks have two waits between them, each of 6 * 60 * 60 = 21600 seconds. Finding nothing
// leaves the log, the notes and the state empty.
TEST_F(UpdateTest, LoopChecksAtStartThenEverySixHours) {
  manifest("1.4.0");
  const std::string out = run_loop(3);
  EXPECT_EQ(fake.count(Endpoint::Manifest), 3u);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{21600, 21600}));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(icon->notes.empty());
  const auto s = loop::_update_state();
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.url);
  EXPECT_FALSE(s.version);
}

// The second check finds the same version and must neither log nor notify again. The padded
// version must come out trimmed in the log, the notification and the state alike.
TEST_F(UpdateTest, TwoFindsNotifyOnce) {
  manifest(" 1.5.0 ");
  const std::string out = run_loop(2);
  EXPECT_EQ(out, "[Wrenfold] Update available: v1.5.0\n");
  ASSERT_EQ(icon->notes.size(), 1u);
  EXPECT_EQ(icon->notes[0].first, "Wrenfold v1.5.0 is available \u2014 click the tray icon to download.");
  EXPECT_EQ(icon->notes[0].second, "Update available");
  const auto s = loop::_update_state();
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.version, "1.5.0");
  EXPECT_EQ(s.url, "https://example.invalid/Wrenfold-setup.exe");
}

TEST_F(UpdateTest, ALaterFindReplacesTheStateWithoutASecondNotification) {
  manifest("1.5.0", "https://example.invalid/1.5.0.exe");
  int round = 0;
  // Runs during the sleeps, so each change takes effect at the next check: the second finds 1.6.0,
  // the third gets status 500, the fourth finds nothing newer. The state must still hold 1.6.0 at
  // the end.
  clock->on_sleep([&] {
    ++round;
    if (round == 1) manifest("1.6.0", "https://example.invalid/1.6.0.exe");
    // A pushed reply answers one request, ahead of the manifest that is set.
    if (round == 2) fake.push(Endpoint::Manifest, Reply::status_only(500));  // a failure keeps the find
    if (round == 3) manifest("1.4.0");                                       // so does finding nothing
  });
  const std::string out = run_loop(4);
  EXPECT_EQ(fake.count(Endpoint::Manifest), 4u);
  EXPECT_THAT(out, HasSubstr("[Wrenfold] Update available: v1.5.0\n"));
  // The later find changes the state silently: it gets no log line and no notification.
  EXPECT_THAT(out, testing::Not(HasSubstr("v1.6.0")));
  ASSERT_EQ(icon->notes.size(), 1u);
  EXPECT_THAT(icon->notes[0].first, HasSubstr("v1.5.0"));
  const auto s = loop::_update_state();
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.version, "1.6.0");
  EXPECT_EQ(s.url, "https://example.invalid/1.6.0.exe");
}

// The first attempt throws, yet it counts as the one notification: the two later checks find the
// update again without another try. The state is kept, so the menu can still offer the update.
TEST_F(UpdateTest, AFailedNotificationIsDropped) {
  icon->fail = true;
  manifest("1.5.0");
  const std::string out = run_loop(3);
  EXPECT_EQ(out, "[Wrenfold] Update available: v1.5.0\n");
  EXPECT_EQ(icon->notes.size(), 1u);
  EXPECT_EQ(fake.count(Endpoint::Manifest), 3u);
  EXPECT_TRUE(loop::_update_state().available);
}

TEST_F(UpdateTest, FailingChecksNeverEndTheLoop) {
  // A handler answers every request, unlike a pushed reply, so all three checks fail; each writes
  // one line and the waits between them go on as usual.
  fake.set_handler(Endpoint::Manifest,
                   [](const wf::test::RecordedRequest&) { return Reply::status_only(503); });
  const std::string out = run_loop(3);
  EXPECT_EQ(fake.count(Endpoint::Manifest), 3u);
  EXPECT_EQ(clock->sleeps().size(), 2u);
  EXPECT_FALSE(loop::_update_state().available);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

// The writer switches between empty states and states whose address is "u-" plus the version, so a
// reader can tell a mixture of two writes from a whole one.
TEST(UpdateState, ReadersSeeWholeStates) {
  std::atomic<bool> done{false};
  std::atomic<long> torn{0};
  std::thread reader([&] {
    while (!done) {
      const auto s = loop::_update_state();
      // Available must go together with both values being present; a half-written state would
      // break this.
      if (s.available != (s.url.has_value() && s.version.has_value())) ++torn;
      // Dropping the two characters "u-" must leave the version: "u-7" with "7" is whole, "u-8"
      // with "7" is torn.
      if (s.url && s.version && s.url->substr(2) != *s.version) ++torn;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string v = std::to_string(i);
    loop::_set_update_state(i % 3 == 0 ? loop::UpdateState{} : loop::UpdateState{true, "u-" + v, v});
  }
  // Must come before the join, as the reader loops until it sees this.
  done = true;
  reader.join();
  loop::_set_update_state({});
  EXPECT_EQ(torn.load(), 0);
}
