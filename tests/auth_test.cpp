// SPDX-License-Identifier: GPL-3.0-or-later
// The account session against the fake backend, with auth.json in a temporary data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "account/auth.h"
#include "account/errors.h"
#include "platform/services.h"
#include "storage/config.h"
#include "support/capture.h"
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
namespace auth = wf::auth;
namespace fs = std::filesystem;

namespace {

// The quarter second has an exact double value, so sums such as T + 3570 = 1800003570.25 can be
// compared for equality, and a module that cut the time to whole seconds would fail the byte
// comparison of the file.
constexpr double T = 1'800'000'000.25;

// Each test gets its own data folder, backend and clock. The clock stands still at T until a test
// moves it, so expiry is decided by numbers and not by how long the test runs. Tests reach the
// module through the session file, the requests the fake received and the options the recorder
// noted, and they queue a reply with push when the fake's own answer is not the one wanted.
class AuthTest : public testing::Test {
 protected:
  // The services object is shared by the whole process, so the test clock put in here stays in
  // force until TearDown replaces it.
  void SetUp() override {
    fake.install();
    recorder = wf::test::RecordingHttp::install();
    wf::platform::services().clock = clock;
  }
  // Without this, later tests in the same process would go on reading the fixed time.
  void TearDown() override { wf::platform::services().clock = std::make_shared<wf::platform::SystemClock>(); }

  // Built by hand and not taken from the module, so that the first test can hold session_path()
  // against it.
  fs::path file() const { return appdata.path() / "Wrenfold" / "auth.json"; }
  std::string content() const { return wf::test::read_file(file()); }
  json stored() const { return json::parse(content()); }
  // Puts a session in place without a sign-in, so the folder may not exist yet. dump() writes one
  // compact line while the module indents by 2, so a module that rewrote the file, even with equal
  // values, would show up in a comparison of content().
  void write_session(const json& j) {
    fs::create_directories(file().parent_path());
    wf::test::write_file(file(), j.dump());
  }
  // A stored session that expired, with a refresh token the fake knows.
  void write_expired_session() {
    // The refresh token has to come from the fake, because it must accept it when the module
    // refreshes. With expires_at at T - 1 the session has already run out when the test starts.
    json s = fake.issue_session(FakeBackend::kEmail);
    write_session({{"access_token", s["access_token"]},
                   {"refresh_token", s["refresh_token"]},
                   {"expires_at", T - 1},
                   {"email", FakeBackend::kEmail}});
  }

  // Must stay above env: members are initialised in the order of declaration, and env reads this
  // folder's path. Destruction runs the other way round, so env goes before the folder does.
  wf::test::TempDir appdata;
  wf::test::ScopedEnv env{"APPDATA", appdata.str().c_str()};
  FakeBackend fake;
  std::shared_ptr<wf::test::RecordingHttp> recorder;
  std::shared_ptr<wf::test::TestClock> clock = std::make_shared<wf::test::TestClock>(T);
};

}  // namespace

TEST_F(AuthTest, SignInSendsCredentialsAndSavesTheSessionFile) {
  const json answer = auth::sign_in(FakeBackend::kEmail, FakeBackend::kPassword);
  EXPECT_EQ(auth::session_path(), file().string());

  const auto r = fake.last(Endpoint::SignIn);
  EXPECT_EQ(r.query, "grant_type=password");
  // Compared as text, which fixes the member order and the absence of spaces as well as the
  // values.
  EXPECT_EQ(r.body, R"({"email":"reader@example.com","password":"correct-horse"})");
  EXPECT_EQ(r.header("apikey"), FakeBackend::kAnonKey);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.has_header("Authorization"));
  EXPECT_EQ(recorder->last().connect_timeout, 15s);
  EXPECT_EQ(recorder->last().read_timeout, 15s);

  // The whole file, byte for byte: fixed member order, indent 2, no line end at the end.
  const std::string expected = "{\n  \"access_token\": \"" + answer["access_token"].get<std::string>() +
                               "\",\n  \"refresh_token\": \"" + answer["refresh_token"].get<std::string>() +
                               "\",\n  \"expires_at\": " + json(T + 3600 - 30).dump() +
                               ",\n  \"email\": \"reader@example.com\"\n}";
  // For a lifetime of 3600 seconds the file holds the sign-in time plus the lifetime less a margin
  // of 30: 1800000000.25 + 3600 - 30 = 1800003570.25. Running the expected number through json
  // gives it the library's own number format.
  EXPECT_EQ(content(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Written through a temporary file that is gone afterwards; beside it only the note that an
  // account was used here.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    names.push_back(e.path().filename().string());
  // A directory iterator returns entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"auth.json", "signed_in_before"}));

  EXPECT_EQ(auth::get_current_email(), FakeBackend::kEmail);
  // The clock has not moved since the sign-in, so the saved token comes back as it is.
  EXPECT_EQ(auth::get_valid_access_token(), answer["access_token"].get<std::string>());
  EXPECT_TRUE(auth::is_signed_in());
}

TEST_F(AuthTest, SessionMembersFromTheAnswer) {
  struct Case {
    json answer;
    std::string expected;  // the file
  };
  // The margin of 30 seconds comes off whatever lifetime applies: 3600 by default gives T + 3570,
  // and expires_in 120 gives T + 90.
  const std::vector<Case> cases = {
      // expires_in absent: 3600; no refresh_token and no user: nulls.
      {{{"access_token", "a1"}},
       "{\n  \"access_token\": \"a1\",\n  \"refresh_token\": null,\n  \"expires_at\": " +
           json(T + 3570).dump() + ",\n  \"email\": null\n}"},
      // Non-ASCII as \u escapes, beyond the BMP as a surrogate pair; a user without email.
      {{{"access_token", "a2"}, {"refresh_token", "r2"}, {"expires_in", 120}, {"user", {{"id", "x"}}}},
       "{\n  \"access_token\": \"a2\",\n  \"refresh_token\": \"r2\",\n  \"expires_at\": " +
           json(T + 90).dump() + ",\n  \"email\": null\n}"},
      {{{"access_token", "a3"}, {"user", {{"email", "zo\u00eb\U0001F600@example.com"}}}},
       "{\n  \"access_token\": \"a3\",\n  \"refresh_token\": null,\n  \"expires_at\": " +
           json(T + 3570).dump() + ",\n  \"email\": \"zo\\u00eb\\ud83d\\ude00@example.com\"\n}"},
  };
  // The queued reply is served whatever the credentials are, so "e" and "p" need no account. Each
  // round replaces the file of the round before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    fake.push(Endpoint::SignIn, Reply::json(c.answer));
    // The caller gets the whole answer, including members that are not stored, such as the user's
    // id.
    EXPECT_EQ(auth::sign_in("e", "p"), c.answer);
    EXPECT_EQ(content(), c.expected);
  }
  EXPECT_EQ(auth::get_current_email(), "zo\u00eb\U0001F600@example.com");
}

TEST_F(AuthTest, CredentialsAreSentUnchanged) {
  // Outer spaces, capitals, a non-ASCII letter and quotes would each reveal trimming, case folding
  // or faulty escaping on the way to the service.
  fake.add_account(" Mixed@Example.com ", " p\u00e4ss \"word\" ");
  auth::sign_in(" Mixed@Example.com ", " p\u00e4ss \"word\" ");
  // Parsed here and not compared as text, so the test does not depend on how quotes and non-ASCII
  // letters are escaped in the body.
  const json body = fake.last(Endpoint::SignIn).json();
  EXPECT_EQ(body["email"], " Mixed@Example.com ");
  EXPECT_EQ(body["password"], " p\u00e4ss \"word\" ");
}

TEST_F(AuthTest, RefusalsAndUnusableAnswers) {
  struct Case {
    Reply reply;
    std::string message;
  };
  // The message is the first non-empty string among error_description, msg and message; null and
  // "" are passed over. A JSON refusal with none of them gives "Sign-in failed.". A body that is
  // not JSON, is nested 100000 levels deep, or is a non-object with a success status gives
  // "Unexpected response from the server.". A successful object with a missing or empty
  // access_token gives "No session returned.".
  const std::vector<Case> cases = {
      {Reply::json({{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}}, 400),
       "Invalid login credentials"},
      {Reply::json({{"error_description", ""}, {"msg", "Email rate limit exceeded"}}, 429),
       "Email rate limit exceeded"},
      {Reply::json({{"error_description", nullptr}, {"msg", ""}, {"message", "Server busy"}}, 503),
       "Server busy"},
      {Reply::json({{"code", 400}}, 400), "Sign-in failed."},
      {Reply::json(json::array(), 400), "Sign-in failed."},
      {Reply::text("<html>Bad gateway</html>", 502, "text/html"), "Unexpected response from the server."},
      {Reply::text("not json", 200), "Unexpected response from the server."},
      {Reply::json(json::array({1, 2})), "Unexpected response from the server."},
      {Reply::json(json::object()), "No session returned."},
      {Reply::text("{\"access_token\": \"t\", \"user\": " + wf::test::nested_arrays(100000) + "}", 200),
       "Unexpected response from the server."},
      {Reply::text("{\"msg\": \"refused\", \"detail\": " + wf::test::nested_arrays(100000) + "}", 400),
       "Unexpected response from the server."},
      {Reply::json({{"access_token", ""}, {"refresh_token", "r"}}), "No session returned."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.push(Endpoint::SignIn, c.reply);
    try {
      auth::sign_in(FakeBackend::kEmail, FakeBackend::kPassword);
      // Reached when sign_in returns normally. Without it a case that raises nothing would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const wf::AuthError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // No sign-in in this loop succeeds, so the file must be missing after every case, even when
    // the answer carried a refresh token.
    EXPECT_FALSE(fs::exists(file()));
  }
  // The fake's own refusal of a wrong password.
  try {
    // Nothing is queued at this point, so the fake checks the password itself.
    auth::sign_in(FakeBackend::kEmail, "wrong");
    ADD_FAILURE() << "no error";
  } catch (const wf::AuthError& e) {
    EXPECT_STREQ(e.what(), "Invalid login credentials");
  }
}

TEST_F(AuthTest, TransportFailuresOfSignInPassUnchanged) {
  wf::config::Values v = wf::config::values();
  {
    // A second backend lives just long enough to supply a URL. It is destroyed at the closing
    // brace, so the requests below go to an address where nothing answers.
    FakeBackend gone;
    v.SUPABASE_URL = gone.url();
  }
  // The values started as a copy of the current ones, so the other settings stay as they were.
  wf::config::replace(v);
  // These three calls let the transport's own exception through, while a token refresh turns it
  // into NetworkError, as UnreachableRefreshRaisesNetworkError shows.
  EXPECT_THROW(auth::sign_in("a", "b"), wf::platform::HttpTransportError);
  EXPECT_THROW(auth::sign_up("a", "b"), wf::platform::HttpTransportError);
  EXPECT_THROW(auth::request_password_reset("a"), wf::platform::HttpTransportError);
}

TEST_F(AuthTest, SignUpWithAndWithoutSession) {
  // With confirmation required, the service answers with a user and no access_token. For sign_up
  // that is a normal result which saves nothing, whereas sign_in treats a missing token as an
  // error.
  fake.require_confirmation(true);
  const json pending = auth::sign_up("new@example.com", "secret-1");
  EXPECT_FALSE(pending.contains("access_token"));
  EXPECT_EQ(pending["email"], "new@example.com");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(fake.last(Endpoint::SignUp).body, R"({"email":"new@example.com","password":"secret-1"})");
  EXPECT_EQ(recorder->last().read_timeout, 15s);

  fake.require_confirmation(false);
  const json session = auth::sign_up("other@example.com", "secret-2");
  // When the answer does carry a session, sign_up stores it just as sign_in does, so no separate
  // sign-in is needed.
  EXPECT_EQ(stored()["access_token"], session["access_token"]);
  EXPECT_EQ(auth::get_current_email(), "other@example.com");

  try {
    // The address was registered a few lines above, so the fake refuses it by itself.
    auth::sign_up("other@example.com", "secret-2");
    ADD_FAILURE() << "no error";
  } catch (const wf::AuthError& e) {
    EXPECT_STREQ(e.what(), "User already registered");
  }
  // A body that is not JSON must also end as AuthError, not as a parse exception from the json
  // library.
  fake.push(Endpoint::SignUp, Reply::text("oops", 500));
  EXPECT_THROW(auth::sign_up("x@example.com", "secret-3"), wf::AuthError);
}

TEST_F(AuthTest, PasswordReset) {
  // The leading space has to arrive unchanged; the module does not trim the address.
  auth::request_password_reset(" reader@example.com");
  EXPECT_EQ(fake.last(Endpoint::Recover).body, R"({"email":" reader@example.com"})");
  EXPECT_EQ(fake.last(Endpoint::Recover).header("apikey"), FakeBackend::kAnonKey);
  EXPECT_EQ(recorder->last().read_timeout, 15s);

  // Success is decided by the status alone. An empty body, HTML, and even an error_description
  // under 204 are accepted.
  for (const Reply& ok : {Reply::status_only(200), Reply::text("<html>ok</html>", 200, "text/html"),
                          Reply::text("{\"error_description\":\"ignored\"}", 204)}) {
    fake.push(Endpoint::Recover, ok);
    EXPECT_NO_THROW(auth::request_password_reset("a@b.c"));
  }
  struct Case {
    Reply reply;
    std::string message;
  };
  // Messages are chosen as for sign-in, with one difference: a refusal whose body is not JSON
  // gives "Could not send reset email." here, not the text about an unexpected response.
  for (const auto& c : std::vector<Case>{
           {Reply::json({{"msg", "For security purposes, you can only request this once every 60 seconds"}},
                        429),
            "For security purposes, you can only request this once every 60 seconds"},
           {Reply::json({{"error_description", ""}, {"message", "m"}}, 400), "m"},
           {Reply::json(json::object(), 400), "Could not send reset email."},
           {Reply::text("<html>down</html>", 502, "text/html"), "Could not send reset email."},
       }) {
    fake.push(Endpoint::Recover, c.reply);
    try {
      auth::request_password_reset("a@b.c");
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const wf::AuthError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(AuthTest, ExpiryMarginAtTheBoundary) {
  const json first = auth::sign_in(FakeBackend::kEmail, FakeBackend::kPassword);
  const std::string token = first["access_token"];
  // The stored expires_at is T + 3570, so at T + 3569 the token is still good and no request goes
  // out.
  clock->set(T + 3600 - 30 - 1);
  EXPECT_EQ(auth::get_valid_access_token(), token);
  EXPECT_EQ(fake.count(Endpoint::Refresh), 0u);

  // Exactly at expires_at the session already counts as expired: a token is valid while the time
  // is less than expires_at, not equal to it.
  clock->set(T + 3600 - 30);
  const auto refreshed = auth::get_valid_access_token();
  ASSERT_TRUE(refreshed);
  EXPECT_NE(*refreshed, token);
  ASSERT_EQ(fake.count(Endpoint::Refresh), 1u);
  const auto r = fake.last(Endpoint::Refresh);
  EXPECT_EQ(r.query, "grant_type=refresh_token");
  EXPECT_EQ(r.body, json({{"refresh_token", first["refresh_token"]}}).dump());
  EXPECT_EQ(r.header("apikey"), FakeBackend::kAnonKey);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(recorder->last().read_timeout, 15s);
  EXPECT_EQ(recorder->last().connect_timeout, 15s);

  // The refresh rewrote the file; the new session holds until its own margin.
  EXPECT_EQ(stored()["access_token"], *refreshed);
  // The new expiry counts from the time of the refresh, not from the first sign-in: (T + 3570) +
  // 3600 - 30 = T + 7140.
  EXPECT_EQ(stored()["expires_at"].get<double>(), T + 3570 + 3570);
  // The clock still stands at the old expiry, so an unchanged token and count show that the new
  // expiry is the one in use.
  EXPECT_EQ(auth::get_valid_access_token(), refreshed);
  EXPECT_EQ(fake.count(Endpoint::Refresh), 1u);
}

TEST_F(AuthTest, MissingOrUnusableExpiryRefreshesAtOnce) {
  // A value that is not a number counts as expired, even the array that holds a time in the
  // future. The session is refreshed, not discarded.
  for (const json& expires : {json("soon"), json(nullptr), json::array({T + 100})}) {
    json s = fake.issue_session(FakeBackend::kEmail);
    write_session({{"access_token", s["access_token"]},
                   {"refresh_token", s["refresh_token"]},
                   {"expires_at", expires},
                   {"email", "e"}});
    // The fake's count runs on through the loop, so each round is measured against its own start.
    const auto before = fake.count(Endpoint::Refresh);
    const auto token = auth::get_valid_access_token();
    ASSERT_TRUE(token);
    EXPECT_NE(*token, s["access_token"].get<std::string>());
    EXPECT_EQ(fake.count(Endpoint::Refresh), before + 1);
  }
  // No member at all.
  json s = fake.issue_session(FakeBackend::kEmail);
  write_session({{"access_token", s["access_token"]}, {"refresh_token", s["refresh_token"]}});
  // is_signed_in does more than look at the file: it needs a usable token, so it can send a
  // refresh as well.
  EXPECT_TRUE(auth::is_signed_in());
  EXPECT_EQ(fake.last(Endpoint::Refresh).json()["refresh_token"], s["refresh_token"]);
}

TEST_F(AuthTest, ExpiredWithoutRefreshTokenKeepsTheFile) {
  // Null, an empty string and a number each count as having no refresh token, so the module gives
  // up without asking the service.
  for (const json& refresh : {json(nullptr), json(""), json(17)}) {
    const json session = {{"access_token", "old"},
                          {"refresh_token", refresh},
                          {"expires_at", T - 5},
                          {"email", "kept@example.com"}};
    write_session(session);
    EXPECT_EQ(auth::get_valid_access_token(), std::nullopt);
    EXPECT_FALSE(auth::is_signed_in());
    EXPECT_EQ(stored(), session);
    // The email is read without regard to expiry, so it stays available after the session itself
    // can no longer be used.
    EXPECT_EQ(auth::get_current_email(), "kept@example.com");
  }
  EXPECT_EQ(fake.count(Endpoint::Refresh), 0u);
}

TEST_F(AuthTest, UnreadableFilesCountAsSignedOut) {
  // Apart from its depth this would be a valid session: it has a token, and an expiry far beyond
  // the clock. It must be turned down for the nesting alone.
  const std::string deep = "{\"access_token\": \"t\", \"expires_at\": 9e18, \"email\": \"e@x\", \"x\": " +
                           wf::test::nested_arrays(100000) + "}";
  // Covers broken JSON, an empty file, valid JSON that is not an object, an object without
  // members, and the deep one.
  for (const std::string& text : {std::string("{not json"), std::string(), std::string("[1, 2]"),
                                  std::string("\"token\""), std::string("null"), std::string("{}"), deep}) {
    SCOPED_TRACE(text.substr(0, 60));
    fs::create_directories(file().parent_path());
    wf::test::write_file(file(), text);
    EXPECT_EQ(auth::get_valid_access_token(), std::nullopt);
    EXPECT_FALSE(auth::is_signed_in());
    EXPECT_EQ(auth::get_current_email(), std::nullopt);
    // Signing out must delete the file even when its content cannot be read.
    auth::sign_out();
    EXPECT_FALSE(fs::exists(file()));
  }
  // No access token while the expiry lies ahead: no token, and nothing is sent.
  write_session({{"refresh_token", "r"}, {"expires_at", T + 100}, {"email", "e@x"}});
  EXPECT_EQ(auth::get_valid_access_token(), std::nullopt);
  EXPECT_EQ(auth::get_current_email(), "e@x");
  // Nothing was sent in the whole test, so neither the unreadable files nor the sign-outs in the
  // loop caused a request.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AuthTest, RefusedRefreshKeepsTheOldFileAndIsTriedAgain) {
  write_expired_session();
  const std::string before = content();
  // A refusal by the service gives an empty result, not an exception; exceptions are kept for a
  // service that cannot be reached.
  fake.push(Endpoint::Refresh,
            Reply::json({{"error", "invalid_grant"}, {"error_description", "Invalid Refresh Token"}}, 400));
  EXPECT_EQ(auth::get_valid_access_token(), std::nullopt);
  EXPECT_EQ(content(), before);
  // A successful status without an access token is handled like a refusal, and the old session is
  // not overwritten.
  fake.push(Endpoint::Refresh, Reply::json({{"no", "session"}}));
  EXPECT_FALSE(auth::is_signed_in());
  EXPECT_EQ(content(), before);
  // The next call tries again, and this time the service answers.
  EXPECT_TRUE(auth::get_valid_access_token());
  EXPECT_EQ(fake.count(Endpoint::Refresh), 3u);
  EXPECT_NE(content(), before);
}

TEST_F(AuthTest, UnreachableRefreshRaisesNetworkError) {
  write_expired_session();
  const std::string before = content();
  // Lets the test wait 200 ms for the timeout, not 15 s. The recorder still notes the value the
  // module asked for, which is checked below.
  recorder->shorten_timeouts(200ms);
  fake.push(Endpoint::Refresh, Reply::never());
  try {
    auth::get_valid_access_token();
    // FAIL leaves the test at once, unlike ADD_FAILURE.
    FAIL() << "no error";
  } catch (const wf::NetworkError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Read timed out"));
  }
  EXPECT_EQ(recorder->last().read_timeout, 15s);  // what the module asked for
  EXPECT_EQ(content(), before);

  fake.push(Endpoint::Refresh, Reply::never());
  EXPECT_THROW(auth::is_signed_in(), wf::NetworkError);

  // An answer that breaks off counts as a network failure, although its status was a success. An
  // answer that arrives whole but has no session would give an empty result.
  fake.push(Endpoint::Refresh, Reply::json({{"access_token", "x"}}).cut_after(5));
  EXPECT_THROW(auth::get_valid_access_token(), wf::NetworkError);

  wf::config::Values v = wf::config::values();
  {
    FakeBackend gone;
    v.SUPABASE_URL = gone.url();
  }
  wf::config::replace(v);
  EXPECT_THROW(auth::get_valid_access_token(), wf::NetworkError);
  // After four failures of different kinds the file is still byte for byte the same, so a later
  // call can use its refresh token.
  EXPECT_EQ(content(), before);
}

TEST_F(AuthTest, ConcurrentExpiredCallersShareOneRefresh) {
  write_expired_session();
  // Holds the first refresh open long enough for the other threads to arrive while it is running.
  // Otherwise they might just find the new session in the file.
  fake.set_delay(Endpoint::Refresh, 150ms);
  constexpr int kThreads = 6;
  // Sized before the threads start, so that each one writes its own element without a lock and
  // nothing is reallocated. The elements are read after the joins.
  std::vector<std::optional<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { got[i] = auth::get_valid_access_token(); });
  for (auto& t : threads) t.join();
  // One request for six callers matters because the service spends a refresh token when it
  // answers; a second request with the same token could be refused.
  EXPECT_EQ(fake.count(Endpoint::Refresh), 1u);
  ASSERT_TRUE(got[0]);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(stored()["access_token"], *got[0]);
}

TEST_F(AuthTest, SignOutDuringARefreshStaysSignedOut) {
  write_expired_session();
  fake.set_delay(Endpoint::Refresh, 300ms);
  // The starting text tells an empty result from a call that never delivered one.
  std::optional<std::string> got = "unset";
  std::thread t([&] { got = auth::get_valid_access_token(); });
  // Waits until the request has reached the fake, so the sign-out falls within the 300 ms delay
  // and not before the refresh began.
  ASSERT_TRUE(fake.wait_for(Endpoint::Refresh, 1));
  auth::sign_out();
  t.join();
  // The refresh itself succeeds, but its session is dropped: the caller gets no token and the file
  // is not created again.
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AuthTest, SignOut) {
  // Signing out twice, or without ever having signed in, must not raise an error.
  auth::sign_out();  // no file: nothing happens
  EXPECT_FALSE(fs::exists(file()));
  fake.sign_in();
  ASSERT_TRUE(fs::exists(file()));
  auth::sign_out();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(auth::is_signed_in());
  EXPECT_EQ(auth::get_current_email(), std::nullopt);
  EXPECT_TRUE(fake.requests(Endpoint::Other).empty());  // the backend is not told
}

TEST_F(AuthTest, NeverLogsTokensOrPasswords) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const json answer = auth::sign_in(FakeBackend::kEmail, FakeBackend::kPassword);
  // 4000 seconds is past the expiry at T + 3570, so the next call goes through the refresh, and
  // the captured output covers that path too.
  clock->advance(4000);
  const auto refreshed = auth::get_valid_access_token();
  // Adds the refusal path to the captured output, as an error message is a likely place for
  // credentials to slip into.
  fake.push(Endpoint::SignIn, Reply::json({{"msg", "nope"}}, 400));
  EXPECT_THROW(auth::sign_in(FakeBackend::kEmail, FakeBackend::kPassword), wf::AuthError);
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  for (const std::string& secret :
       {answer["access_token"].get<std::string>(), answer["refresh_token"].get<std::string>(),
        refreshed.value_or("?"), std::string(FakeBackend::kPassword)})
    EXPECT_THAT(out, testing::Not(HasSubstr(secret)));
}

TEST_F(AuthTest, AFailedWriteReachesTheCaller) {
  // A folder where the file should be: the rename over it fails.
  fs::create_directories(file());
  // AuthError is caught first, so that a refusal cannot pass for the write failure expected by the
  // second handler.
  try {
    auth::sign_in(FakeBackend::kEmail, FakeBackend::kPassword);
    ADD_FAILURE() << "no error";
  } catch (const wf::AuthError&) {
    ADD_FAILURE() << "a write failure is not a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Could not save the session"));
  }
  EXPECT_TRUE(fs::is_directory(file()));
  // The one entry is the folder made above: the temporary file was removed after the failed
  // rename, and the note of a used account was not written.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
  // A sign-in that cannot be saved leaves no session in memory, unlike a refresh that cannot be
  // saved.
  EXPECT_FALSE(auth::is_signed_in());
}

// The service has spent the old refresh token once it answers: a refreshed session that cannot be
// saved is kept for the run, and saved at the next chance.
TEST_F(AuthTest, RefreshedSessionThatCannotBeSavedIsKeptAndSavedLater) {
  // A refresh during which a folder takes the file's place, so that the rename over it fails.
  auto refresh_that_cannot_be_saved = [&] {
    fake.set_delay(Endpoint::Refresh, 300ms);
    // The helper runs twice, so it waits for one refresh more than there were before and not for a
    // fixed number.
    const std::size_t refreshes = fake.count(Endpoint::Refresh);
    std::optional<std::string> got;
    std::thread t([&] { got = auth::get_valid_access_token(); });
    // By now the module has read the old session and sent its token, so swapping the file for a
    // folder affects the saving alone.
    EXPECT_TRUE(fake.wait_for(Endpoint::Refresh, refreshes + 1));
    fs::remove(file());
    // The child keeps the folder from being empty, so a plain remove could not clear it away
    // either. That is why remove_all is used later on.
    fs::create_directories(file() / "in-the-way");
    t.join();
    fake.set_delay(Endpoint::Refresh, 0ms);
    return got;
  };
  write_expired_session();
  const std::string before = content();
  // Has to start before the refresh, since the warning is printed while the refresh runs.
  wf::test::OutputCapture out;
  const auto got = refresh_that_cannot_be_saved();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(out.wait_for("[Wrenfold] Could not save the session (rename): "));
  EXPECT_THAT(out.text(), HasSubstr(" \u2014 keeping the refreshed session for this run.\n"));
  // The warning may name the cause, but it must not contain the new token.
  EXPECT_THAT(out.text(), testing::Not(HasSubstr(*got)));

  // The run goes on with it, without another refresh (the old refresh token is spent).
  EXPECT_EQ(auth::get_valid_access_token(), got);
  EXPECT_TRUE(auth::is_signed_in());
  EXPECT_EQ(auth::get_current_email(), std::string(FakeBackend::kEmail));
  // The count stays at one although three more calls have asked for the session since; they were
  // served from memory.
  EXPECT_EQ(fake.count(Endpoint::Refresh), 1u);

  // Once the file can be written again, the next use saves it.
  fs::remove_all(file());
  // No separate save call exists in this test: asking for the token is what writes the kept
  // session, and it does so without a new request.
  EXPECT_EQ(auth::get_valid_access_token(), got);
  ASSERT_TRUE(fs::is_regular_file(file()));
  EXPECT_EQ(stored()["access_token"], *got);
  EXPECT_EQ(content().find("{\n  \"access_token\": "), 0u) << content();  // members in their order
  EXPECT_NE(content(), before);
  EXPECT_EQ(fake.count(Endpoint::Refresh), 1u);

  // Signing out ends a kept session too.
  clock->advance(7200);
  ASSERT_TRUE(refresh_that_cannot_be_saved().has_value());
  EXPECT_TRUE(auth::is_signed_in());
  // The session now lives in memory while a folder stands in the file's place, so deleting the
  // file would not be enough; the kept copy has to go as well.
  auth::sign_out();
  EXPECT_FALSE(auth::is_signed_in());
  EXPECT_EQ(auth::get_current_email(), std::nullopt);
  fs::remove_all(file());
}
