// SPDX-License-Identifier: GPL-3.0-or-later
// The local backend over real HTTP on loopback, with a temporary data folder. The same cases run
// on Linux and, cross-built, under Wine; what touches the OS itself (file rights, the program as a
// process) is in local_backend_os_test.cpp and tests/win32/local_backend/.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "correction/words.h"
#include "corrector.h"
#include "encoding.h"
#include "language_model.h"
#include "lexicon.h"
#include "server.h"
#include "speech.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

using nlohmann::json;
using wf::test::RawConnection;
using wf::test::TempDir;

namespace {

// The key each backend here is started with and the one the helpers send as apikey.
constexpr const char* kKey = "test-anon-key";

std::string b64(const std::string& bytes) {
  return wf::local_backend::base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string unb64(const std::string& text) {
  auto bytes = wf::local_backend::unbase64(text);
  if (!bytes) throw std::runtime_error("bad base64 in stream");
  return *bytes;
}

// What one request came to. A status of 0 means there was no HTTP answer, and the body then says
// why.
struct Answer {
  int status = 0;
  std::string body;
  // A body that is not JSON gives a discarded value instead of an exception from the parser.
  json j() const { return json::parse(body, nullptr, false); }
};

// Gives each test a running backend on its own folder and port. The helpers differ in the
// credentials they send: auth() sends the key, function() the user's token and usage() both.
class LocalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wf::local_backend::Options o;
    // One second, so that the test of spent refresh tokens can outwait the window with a short
    // sleep.
    o.refresh_reuse = 1;
    start(o);
  }

  // Starts a backend on the test's folder. A test may call it again with other options; the
  // accounts on disk remain, but the port changes.
  void start(wf::local_backend::Options o) {
    // The old backend goes first, so that two never work on the same folder.
    backend_.reset();
    o.port = 0;
    o.data_dir = dir_.str();
    o.anon_key = kKey;
    // A value equal to the 4 MiB default is taken as not chosen by the test and is lowered to 1
    // MiB; any other value is kept.
    if (o.max_body == 4 * 1024 * 1024) o.max_body = 1024 * 1024;
    backend_ = std::make_unique<wf::local_backend::LocalBackend>(o);
    port_ = backend_->start();
  }

  // Sends one request over a connection of its own. Anything but "GET" is posted as JSON, so tests
  // of other methods have to build their request themselves.
  Answer call(const std::string& method, const std::string& path, const std::string& body,
              httplib::Headers headers) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    httplib::Result r = method == "GET" ? cli.Get(path.c_str(), headers)
                                        : cli.Post(path.c_str(), headers, body, "application/json");
    // Status 0 matches no expected status, so the comparison in the test fails and prints this
    // text.
    if (!r) return {0, "transport error " + httplib::to_string(r.error())};
    return {r->status, r->body};
  }
  Answer auth(const std::string& path, const json& body) {
    return call("POST", path, body.dump(), {{"apikey", kKey}});
  }
  Answer function(const std::string& name, const std::string& token, const std::string& body) {
    return call("POST", "/functions/v1/" + name, body, {{"Authorization", "Bearer " + token}});
  }
  // Reads the caller's row of the usage table, which asks for the key as well as the token.
  Answer usage(const std::string& token) {
    return call("GET", "/rest/v1/usage_daily?select=plan,tokens_used,day", "",
                {{"apikey", kKey}, {"Authorization", "Bearer " + token}});
  }

  // Signs up and gives the access token.
  std::string signed_up(const std::string& email = "reader@example.org") {
    Answer a = auth("/auth/v1/signup", {{"email", email}, {"password", "correct horse"}});
    // An ASSERT would need a function that returns nothing, so a failed sign-up is noted here and
    // the test goes on with an empty token.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.j().value("access_token", "");
  }
  std::string corrected(const std::string& token, const std::string& text) {
    Answer a = function("correct", token, json{{"text", text}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    // The marker keeps a missing field apart from a correction that is rightly empty.
    return a.j().value("corrected", "<none>");
  }

  // The link of the latest mail in the outbox.
  std::string last_link() {
    std::string box = wf::test::read_file(dir_.path() / "outbox.txt");
    // Captures the path with its query and leaves out host and port, so the result can go straight
    // into call(). It ends at the first whitespace.
    static const std::regex link("http://127\\.0\\.0\\.1:[0-9]+(/\\S+)");
    std::string last;
    for (auto it = std::sregex_iterator(box.begin(), box.end(), link); it != std::sregex_iterator(); ++it)
      last = (*it)[1];
    // Later matches overwrite earlier ones, so the newest link is left, or an empty string if
    // there is none.
    return last;
  }

  // Has to stay above backend_: members are destroyed in reverse order, so the backend closes its
  // files before the folder is removed.
  TempDir dir_;
  std::unique_ptr<wf::local_backend::LocalBackend> backend_;
  int port_ = 0;
};

// ---------------------------------------------------------------- authentication

TEST_F(LocalBackendTest, SignUpSignInAndRefreshGiveWorkingSessions) {
  Answer up = auth("/auth/v1/signup", {{"email", "Reader@Example.org"}, {"password", "correct horse"}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.j()["expires_in"], 3600);
  EXPECT_EQ(up.j()["user"]["email"], "reader@example.org");
  EXPECT_FALSE(up.j().value("refresh_token", "").empty());

  Answer in = auth("/auth/v1/token?grant_type=password",
                   {{"email", "reader@example.org"}, {"password", "correct horse"}});
  ASSERT_EQ(in.status, 200) << in.body;
  std::string access = in.j()["access_token"], refresh = in.j()["refresh_token"];
  EXPECT_NE(access, up.j()["access_token"].get<std::string>());
  EXPECT_EQ(usage(access).status, 200);

  Answer re = auth("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", refresh}});
  ASSERT_EQ(re.status, 200) << re.body;
  EXPECT_EQ(re.j()["user"]["email"], "reader@example.org");
  EXPECT_EQ(usage(re.j()["access_token"]).status, 200);

  // A spent refresh token still answers for a few seconds (the first answer may have been lost on
  // the way), with the session it gave the first time and never a second one; it is refused after.
  Answer again = auth("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", refresh}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.j().value("access_token", ""), re.j().value("access_token", ""));
  EXPECT_EQ(again.j().value("refresh_token", ""), re.j().value("refresh_token", ""));
  EXPECT_EQ(usage(again.j()["access_token"]).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Answer late = auth("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", refresh}});
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.j().value("error_description", ""), "Invalid Refresh Token: Refresh Token Not Found");
  // The token given in its place is a fresh one.
  EXPECT_EQ(
      auth("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", re.j()["refresh_token"]}}).status,
      200);

  // Nothing secret is kept in the clear.
  std::ifstream db(dir_.path() / "backend.sqlite3", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(db)), {});
  std::ifstream wal(dir_.path() / "backend.sqlite3-wal", std::ios::binary);
  raw.append((std::istreambuf_iterator<char>(wal)), {});
  EXPECT_EQ(raw.find("correct horse"), std::string::npos);
  EXPECT_EQ(raw.find(access), std::string::npos);
  EXPECT_EQ(raw.find(refresh), std::string::npos);
  EXPECT_NE(raw.find("$argon2id$"), std::string::npos);
}

TEST_F(LocalBackendTest, RefusalsCarryTheMessageTheClientReads) {
  signed_up("taken@example.org");
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int status;
    const char* field;
    const char* message;
  };
  const httplib::Headers key = {{"apikey", kKey}};
  const std::vector<Case> cases = {
      {"bad password", "/auth/v1/token?grant_type=password",
       R"({"email":"taken@example.org","password":"wrong one"})", key, 400, "error_description",
       "Invalid login credentials"},
      {"unknown user", "/auth/v1/token?grant_type=password",
       R"({"email":"nobody@example.org","password":"whatever"})", key, 400, "error_description",
       "Invalid login credentials"},
      {"unknown refresh token", "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":"made-up"})",
       key, 400, "error_description", "Invalid Refresh Token: Refresh Token Not Found"},
      {"no grant type", "/auth/v1/token", R"({"email":"taken@example.org","password":"x"})", key, 400,
       "error_description", "grant_type must be password or refresh_token."},
      {"address taken", "/auth/v1/signup", R"({"email":"TAKEN@example.org","password":"another one"})", key,
       422, "msg", "User already registered"},
      {"short password", "/auth/v1/signup", R"({"email":"new@example.org","password":"1234567"})", key, 422,
       "msg", "Password should be at least 8 characters."},
      {"not an address", "/auth/v1/signup", R"({"email":"new.example.org","password":"12345678"})", key, 400,
       "msg", "Unable to validate email address: invalid format"},
      {"missing password", "/auth/v1/signup", R"({"email":"new@example.org"})", key, 400, "msg",
       "Email and password are required."},
      {"malformed JSON", "/auth/v1/signup", R"({"email":)", key, 400, "msg",
       "The request body is not valid JSON."},
      {"not an object", "/auth/v1/recover", R"(["a"])", key, 400, "msg",
       "The request body must be a JSON object."},
      {"nested 100,000 levels", "/auth/v1/signup",
       R"({"email":"deep@example.org","password":"123456","x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       key, 400, "msg", "The request body is nested more than 32 levels deep."},
      {"apikey missing",
       "/auth/v1/token?grant_type=password",
       R"({"email":"taken@example.org","password":"x"})",
       {},
       401,
       "message",
       "No API key found in request"},
      {"apikey wrong",
       "/auth/v1/signup",
       R"({"email":"b@example.org","password":"123456"})",
       {{"apikey", "nope"}},
       401,
       "message",
       "Invalid API key"},
  };
  for (const auto& c : cases) {
    Answer a = call("POST", c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.j().value(c.field, ""), c.message) << c.name << ": " << a.body;
  }
}

TEST_F(LocalBackendTest, ConfirmationFlagHoldsTheSessionBackUntilTheLinkIsOpened) {
  wf::local_backend::Options o;
  o.confirm_email = true;
  // Replaces the backend from SetUp with one that asks for confirmation.
  start(o);
  Answer up = auth("/auth/v1/signup", {{"email", "new@example.org"}, {"password", "correct horse"}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_FALSE(up.j().contains("access_token"));
  // Without a session the user's fields stand at the top level and not under "user".
  EXPECT_EQ(up.j()["email"], "new@example.org");
  // Used before and after the link is opened, so the confirmation is the one thing that changes
  // between the two sign-ins.
  const json login = {{"email", "new@example.org"}, {"password", "correct horse"}};
  EXPECT_EQ(auth("/auth/v1/token?grant_type=password", login).j()["error_description"],
            "Email not confirmed");

  std::string link = last_link();
  ASSERT_NE(link.find("type=signup"), std::string::npos);
  // No key is sent: the link has to work when it is simply opened in a browser.
  EXPECT_EQ(call("GET", link, "", {}).status, 200);
  EXPECT_EQ(call("GET", link, "", {}).status, 400);  // used once
  EXPECT_EQ(auth("/auth/v1/token?grant_type=password", login).status, 200);
}

TEST_F(LocalBackendTest, PasswordResetWritesALinkThatSetsANewPassword) {
  signed_up("forgetful@example.org");
  Answer r = auth("/auth/v1/recover", {{"email", "forgetful@example.org"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string link = last_link();
  ASSERT_NE(link.find("type=recovery"), std::string::npos);
  // Opening the form does not spend the link; only setting a password does, as the posts below
  // show.
  Answer form = call("GET", link, "", {});
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("<form"), std::string::npos);

  // The sessions from before the reset.
  Answer before = auth("/auth/v1/token?grant_type=password",
                       {{"email", "forgetful@example.org"}, {"password", "correct horse"}});
  ASSERT_EQ(before.status, 200);
  const std::string old_access = before.j()["access_token"], old_refresh = before.j()["refresh_token"];

  // Takes everything after the 6 characters of "token=", which works as long as the token is the
  // link's last parameter.
  std::string token = link.substr(link.find("token=") + 6);
  // The form sends its fields URL-encoded, while call() posts JSON, so this part uses a client of
  // its own.
  httplib::Client cli("127.0.0.1", port_);
  // A password the sign-in window would refuse is refused here too, and the link stays usable.
  EXPECT_NE(form.body.find("minlength=\"8\""), std::string::npos);
  // Seven characters, one below the minimum.
  auto short_one = cli.Post("/auth/v1/verify", httplib::Params{{"token", token}, {"password", "seven77"}});
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->status, 400);
  EXPECT_NE(short_one->body.find("8 to 1024 characters"), std::string::npos);
  // The form comes back with the message, so the user can try again from the same page.
  EXPECT_NE(short_one->body.find("<form"), std::string::npos);
  auto set = cli.Post("/auth/v1/verify", httplib::Params{{"token", token}, {"password", "brand new pass"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  // The link is spent, and every earlier session has ended.
  auto twice =
      cli.Post("/auth/v1/verify", httplib::Params{{"token", token}, {"password", "another new one"}});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 400);
  // The access token ends as well, although its lifetime has not run out, both for the table and
  // for the functions.
  EXPECT_EQ(usage(old_access).status, 401);
  EXPECT_EQ(function("correct", old_access, R"({"text":"teh"})").status, 401);
  EXPECT_EQ(auth("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", old_refresh}}).status, 400);
  EXPECT_EQ(auth("/auth/v1/token?grant_type=password",
                 {{"email", "forgetful@example.org"}, {"password", "brand new pass"}})
                .status,
            200);
  EXPECT_EQ(auth("/auth/v1/token?grant_type=password",
                 {{"email", "forgetful@example.org"}, {"password", "correct horse"}})
                .status,
            400);

  // An unknown address gets the same answer and no mail.
  auto size_before = std::filesystem::file_size(dir_.path() / "outbox.txt");
  EXPECT_EQ(auth("/auth/v1/recover", {{"email", "stranger@example.org"}}).status, 200);
  // An unchanged size shows that nothing was added to the outbox.
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "outbox.txt"), size_before);
}

TEST_F(LocalBackendTest, AccessTokensExpireAfterTheirLifetime) {
  wf::local_backend::Options o;
  // One second, so the token has to be used at once and is stale after the sleep.
  o.token_ttl = 1;
  start(o);
  Answer up = auth("/auth/v1/signup", {{"email", "short@example.org"}, {"password", "correct horse"}});
  EXPECT_EQ(up.j()["expires_in"], 1);
  std::string access = up.j()["access_token"];
  EXPECT_EQ(function("correct", access, R"({"text":"hello"})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(function("correct", access, R"({"text":"hello"})").status, 401);
  EXPECT_EQ(usage(access).status, 401);
  // The refresh token does not share the short lifetime of the access token.
  Answer re = auth("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", up.j()["refresh_token"]}});
  ASSERT_EQ(re.status, 200);
  EXPECT_EQ(function("correct", re.j()["access_token"], R"({"text":"hello"})").status, 200);
}

// ---------------------------------------------------------------- usage

TEST_F(LocalBackendTest, UsageIsCountedPerUserAndRefusedAtThePlanLimit) {
  // Two users on one backend, to show that what one spends does not touch the other.
  std::string alice = signed_up("alice@example.org"), bob = signed_up("bob@example.org");
  json rows = usage(alice).j();
  // A row is there before anything was used, so the client need not treat a new account specially.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["plan"], "free");
  EXPECT_EQ(rows[0]["tokens_used"], 0);
  EXPECT_EQ(rows[0]["day"], wf::local_backend::today());

  // 4000 characters in and out: 1000 + 1000 tokens a request.
  std::string text;
  for (int i = 0; i < 800; ++i) text += "cat. ";
  // Swaps the first four characters for four others, so the length stays at 800 times 5.
  text = "Cat." + text.substr(4);
  ASSERT_EQ(text.size(), 4000u);
  // Five requests of 2000 tokens come to exactly 10,000. The fifth is accepted because 8000 were
  // used when it came in.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(function("correct", alice, json{{"text", text}}.dump()).status, 200) << i;
  EXPECT_EQ(usage(alice).j()[0]["tokens_used"], 10000);
  EXPECT_EQ(usage(bob).j()[0]["tokens_used"], 0);

  // Reaching the limit is enough to be refused; it need not be exceeded.
  Answer refused = function("correct", alice, json{{"text", "hello"}}.dump());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(
      function("voice", alice, R"({"messages":[{"role":"user","content":"hi"}],"mode":"speak"})").status,
      429);
  // Sent by the other user, whose own count is still 0.
  EXPECT_EQ(function("correct", bob, json{{"text", "hello"}}.dump()).status, 200);

  // The address is matched whatever its capitals; an unknown one changes nothing and gives false.
  ASSERT_TRUE(backend_->set_plan("Alice@example.org", "premium"));
  EXPECT_FALSE(backend_->set_plan("nobody@example.org", "premium"));
  // The token from before the change works on with the new limit.
  EXPECT_EQ(function("correct", alice, json{{"text", "hello"}}.dump()).status, 200);
  EXPECT_EQ(usage(alice).j()[0]["plan"], "premium");

  // Only the selected columns, and no rows without a valid token.
  Answer plan_only = call("GET", "/rest/v1/usage_daily?select=plan", "",
                          {{"apikey", kKey}, {"Authorization", "Bearer " + bob}});
  EXPECT_EQ(plan_only.j(), json::parse(R"([{"plan":"free"}])"));
  // Refused with a status, and not answered with an empty list that would look like no usage.
  EXPECT_EQ(usage("not-a-token").status, 401);
  EXPECT_EQ(call("GET", "/rest/v1/usage_daily?select=plan", "", {{"Authorization", "Bearer " + bob}}).status,
            401);
}

// ---------------------------------------------------------------- correction

TEST_F(LocalBackendTest, CorrectsCommonSlipsAndKeepsEverythingElse) {
  std::string token = signed_up();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"I beleive teh cat sat on teh mat", "I believe the cat sat on the mat"},
      {"Teh cat and TEH dog.", "The cat and THE dog."},
      {"They said (beleive me), \"recieve\" it!", "They said (believe me), \"receive\" it!"},
      {"  i  went\thome  \n", "  I  went\thome  \n"},
      {"so i'm sure i’ll go", "So I'm sure I’ll go"},
      {"the the cat sat on the mat mat.", "The cat sat on the mat."},
      // said three times on purpose
      {"it was very very very good", "It was very very very good"},
      {"It is is fine.\nIt is\nis fine.", "It is fine.\nIt is\nis fine."},
      {"I had had enough.", "I had had enough."},
      {"hello. how are you? fine! thanks", "Hello. How are you? Fine! Thanks"},
      {"Use tools, e.g. hammers. wait... then go", "Use tools, e.g. hammers. Wait... then go"},
      {"wich one is it", "Which one is it"},
      {"Ask Rahul at https://exmaple.com/teh or mail a@exmaple.org",
       "Ask Rahul at https://exmaple.com/teh or mail a@exmaple.org"},
      {"first line\r\nsecond line\r\n\r\nthird line", "First line\r\nsecond line\r\n\r\nThird line"},
      {"", ""},
      {" \n\t ", " \n\t "},
      {"The 3 cats sat.", "The 3 cats sat."},
      {"A " + std::string(5000, 'x') + "y word", "A " + std::string(5000, 'x') + "y word"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(corrected(token, in), out) << "input: " << in;
  // The same text always gets the same answer.
  EXPECT_EQ(corrected(token, "i beleive wich teh"), corrected(token, "i beleive wich teh"));
}

TEST_F(LocalBackendTest, BadCorrectionRequestsGetAClearAnswer) {
  std::string token = signed_up();
  std::string long_text;
  // One word over the limit of 2000.
  for (int i = 0; i < 2001; ++i) long_text += "word ";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The long text has about 10,000 bytes, far below the body limit, so its 413 comes from the word
  // count. The nested rows are valid JSON and are refused for their depth alone, at the top level
  // as well as inside a field that nothing reads.
  const std::vector<Case> cases = {
      {"malformed JSON", "{\"text\": \"abc", 400},
      {"empty body", "", 400},
      {"no text", R"({"txt":"abc"})", 400},
      {"text not a string", R"({"text":42})", 400},
      {"an array", R"(["text"])", 400},
      {"2001 words", json{{"text", long_text}}.dump(), 413},
      {"nested too deep", std::string(100, '[') + std::string(100, ']'), 400},
      {"nested too deep inside", R"({"text":"a","x":)" + std::string(40, '{') + std::string(40, '}') + "}",
       400},
  };
  for (const auto& c : cases) {
    Answer a = function("correct", token, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 200);
    // The functions put their message under "error", unlike the account calls.
    EXPECT_FALSE(a.j().value("error", "").empty()) << c.name;
  }
  // A token that is unknown and one that is missing get the same status.
  EXPECT_EQ(function("correct", "wrong-token", R"({"text":"abc"})").status, 401);
  EXPECT_EQ(call("POST", "/functions/v1/correct", R"({"text":"abc"})", {}).status, 401);
  // The same backend still answers normally after all of the above.
  EXPECT_EQ(corrected(token, "still up"), "Still up");
}

// ---------------------------------------------------------------- voice

struct Spoken {
  std::string transcript;
  std::string pcm;
  // Decoded length of each audio piece, kept so that a sample split between two pieces can be
  // noticed.
  std::vector<std::size_t> piece_sizes;
  bool done_last = false;
};

// Takes an event stream apart and puts the speech and its transcript together. Lines that do not
// begin with "data:" are skipped, so a plain JSON error body gives an empty result with done_last
// false.
Spoken parse_stream(const std::string& body) {
  Spoken s;
  std::istringstream in(body);
  std::string last_data;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("data:", 0) != 0) continue;
    std::string payload = line.substr(5);
    // Removes the optional blanks after the colon, so that the comparison with the end marker is
    // exact.
    payload.erase(0, payload.find_first_not_of(' '));
    // Noted before the end marker is skipped: done_last then holds only if no further data line
    // follows the marker.
    last_data = payload;
    if (payload == "[DONE]") continue;
    json chunk = json::parse(payload);
    const json& audio = chunk["choices"][0]["delta"]["audio"];
    // Each piece is encoded on its own, with its own padding, so it is decoded before it is joined
    // to the rest.
    std::string piece = unb64(audio["data"]);
    s.piece_sizes.push_back(piece.size());
    s.pcm += piece;
    // A piece may carry sound without text and then adds nothing here.
    s.transcript += audio.value("transcript", "");
  }
  s.done_last = last_data == "[DONE]";
  return s;
}

// The request for a first spoken answer. The recording is the same few bytes each time; the
// answers checked in these tests follow from the quoted selection.
json conversation(const std::string& selection) {
  return {{"messages",
           {{{"role", "system"}, {"content", "You are a friendly writing helper."}},
            {{"role", "user"},
             {"content",
              {{{"type", "text"}, {"text", "Selected text: \"" + selection + "\""}},
               {{"type", "input_audio"}, {"input_audio", {{"data", "UklGRg=="}, {"format", "wav"}}}}}}}}},
          {"voice", "alloy"},
          {"mode", "speak"}};
}

TEST_F(LocalBackendTest, SpokenAnswerIsWellFormedPcmWithItsTranscript) {
  std::string token = signed_up();
  Answer a = function("voice", token, conversation("I beleive teh cat sat on teh mat").dump());
  ASSERT_EQ(a.status, 200) << a.body;
  Spoken s = parse_stream(a.body);
  EXPECT_TRUE(s.done_last);
  // The right word, spelled out: read aloud, a misspelling sounds just like the word.
  EXPECT_NE(s.transcript.find("believe, spelled b e l i e v e"), std::string::npos) << s.transcript;
  EXPECT_EQ(s.transcript.find("beleive"), std::string::npos) << s.transcript;
  // The answer also has to offer the correction, since the user replies to it by voice.
  EXPECT_NE(s.transcript.find("fix"), std::string::npos) << s.transcript;
  // With no pieces the loop below would pass without having checked anything.
  ASSERT_FALSE(s.piece_sizes.empty());
  // An even length means whole 16-bit samples, so a player can use each piece as it arrives.
  for (auto n : s.piece_sizes) EXPECT_EQ(n % 2, 0u);
  EXPECT_GT(s.pcm.size(), 2u * 24000);  // more than a second of speech

  // "Say exactly this": the sentence itself, at 24000 Hz.
  json say = {
      {"messages",
       {{{"role", "user"}, {"content", "Say exactly this, naturally: Okay, I won't change anything."}}}},
      {"voice", "alloy"},
      {"mode", "speak"}};
  // The request is a single user message without a system prompt or a recording; the text after
  // the colon is what must be spoken.
  Spoken said = parse_stream(function("voice", token, say.dump()).body);
  EXPECT_EQ(said.transcript, "Okay, I won't change anything.");
  EXPECT_TRUE(said.done_last);
  // espeak-ng speaks at 22050 Hz; the stream carries the same speech at 24000 Hz. (Its timing varies by a
  // few per cent from one call to the next, so the length is compared loosely.)
  const double at_22k = wf::local_backend::speech::synthesize("Okay, I won't change anything.", 22050).size();
  // Halving the bytes gives samples. The expected ratio is 24000 / 22050, about 1.09, and the
  // tolerance of 0.06 allows roughly 1.03 to 1.15. Speech passed on without the change of rate
  // would have a ratio near 1.
  EXPECT_NEAR(said.pcm.size() / 2 / at_22k, 24000.0 / 22050.0, 0.06);
  EXPECT_GT(said.pcm.size() / 2 / at_22k, 1.0);

  // A correct text, and a later turn.
  EXPECT_NE(parse_stream(function("voice", token, conversation("The cat sat on the mat.").dump()).body)
                .transcript.find("looks right"),
            std::string::npos);
  json later = conversation("I beleive it");
  // An assistant's message in the history makes this a later turn. The user message after it has
  // an empty content list and still has to be answered, here with a reminder of what to say.
  later["messages"].push_back({{"role", "assistant"}, {"content", "Nearly."}});
  later["messages"].push_back({{"role", "user"}, {"content", json::array()}});
  EXPECT_NE(parse_stream(function("voice", token, later.dump()).body).transcript.find("say fix it"),
            std::string::npos);
}

// Asks for one word about a recording. The system prompt carries the question and so decides which
// words are possible.
json classify_body(const std::string& system, const std::string& wav_b64) {
  return {
      {"messages",
       {{{"role", "system"}, {"content", system}},
        {{"role", "user"},
         {"content", {{{"type", "input_audio"}, {"input_audio", {{"data", wav_b64}, {"format", "wav"}}}}}}}}},
      {"mode", "classify"}};
}

// The question after an offer, answered with YES, NO or UNCLEAR.
constexpr const char* kYesNo =
    "Listen to the audio. Reply with exactly one word: YES if the person is agreeing or confirming, NO if "
    "they're "
    "declining, UNCLEAR otherwise. Nothing else.";
// The question during a conversation, answered with STOP, FIX or CONTINUE.
constexpr const char* kIntent =
    "Based on the conversation so far, especially the user's most recent spoken message, reply with exactly "
    "one "
    "word:\nSTOP - if the user is asking to stop, cancel, or end the conversation\nFIX - if the user is "
    "agreeing to "
    "have their text corrected/fixed\nCONTINUE - anything else\nReply with only that one word, nothing else.";

TEST_F(LocalBackendTest, SpokenAnswersAreRecognised) {
  std::string token = signed_up();
  struct Case {
    const char* said;
    const char* system;
    const char* answer;
  };
  // Bare answers and ones with a word of politeness around them must come to the same result. "go
  // on" is neither a stop nor a fix and falls to CONTINUE.
  const std::vector<Case> cases = {
      {"yes", kYesNo, "YES"},
      {"no", kYesNo, "NO"},
      {"yes please", kYesNo, "YES"},
      {"no thanks", kYesNo, "NO"},
      {"stop", kIntent, "STOP"},
      {"fix it", kIntent, "FIX"},
      {"please fix it", kIntent, "FIX"},
      {"go on", kIntent, "CONTINUE"},
  };
  for (const auto& c : cases) {
    // The phrase is spoken by the backend's own speech module, so the test needs no recorded files
    // and runs through synthesis and recognition together.
    auto wav =
        wf::local_backend::speech::encode_wav(wf::local_backend::speech::synthesize(c.said, 16000), 16000);
    Answer a = function("voice", token, classify_body(c.system, b64(wav)).dump());
    ASSERT_EQ(a.status, 200) << c.said << ": " << a.body;
    EXPECT_EQ(a.j()["answer"], c.answer) << c.said;
  }
  // Silence is nothing recognised: the conversation ends rather than going on.
  const auto silence =
      wf::local_backend::speech::encode_wav(wf::local_backend::speech::Samples(16000, 0), 16000);
  // 16000 zero samples at 16000 Hz are one second of silence.
  EXPECT_EQ(function("voice", token, classify_body(kIntent, b64(silence)).dump()).j()["answer"], "STOP");
  // A recording at another rate is resampled first.
  auto wav22 =
      wf::local_backend::speech::encode_wav(wf::local_backend::speech::synthesize("yes", 22050), 22050);
  // Without resampling, a recording at 22050 Hz read as 16000 Hz would sound slower and lower than
  // it was spoken.
  EXPECT_EQ(function("voice", token, classify_body(kYesNo, b64(wav22)).dump()).j()["answer"], "YES");
}

TEST_F(LocalBackendTest, BadVoiceRequestsGetAClearAnswer) {
  std::string token = signed_up();
  // A good recording, so the row without a question fails because of its prompt and not its sound.
  const std::string wav =
      b64(wf::local_backend::speech::encode_wav(wf::local_backend::speech::synthesize("yes", 16000), 16000));
  struct Case {
    const char* name;
    std::string body;
  };
  // The rows break one layer after another: the JSON, the messages, the mode, the question, the
  // base64 and the WAV. The one at 10 Hz is a proper WAV file of 20 samples, two seconds long,
  // whose rate is of no use for speech.
  const std::vector<Case> cases = {
      {"malformed JSON", R"({"messages": [)"},
      {"no messages", R"({"mode":"speak"})"},
      {"messages not a list", R"({"messages":"hi","mode":"speak"})"},
      {"message without role", R"({"messages":[{"content":"hi"}],"mode":"speak"})"},
      {"content a number", R"({"messages":[{"role":"user","content":5}],"mode":"speak"})"},
      {"unknown mode", R"({"messages":[{"role":"user","content":"hi"}],"mode":"sing"})"},
      {"no mode", R"({"messages":[{"role":"user","content":"hi"}]})"},
      {"mode a number", R"({"messages":[{"role":"user","content":"hi"}],"mode":5})"},
      {"mode an object", R"({"messages":[{"role":"user","content":"hi"}],"mode":{"a":1}})"},
      {"classify without a question", classify_body("Say something.", wav).dump()},
      {"classify with bad base64", classify_body(kYesNo, "***").dump()},
      {"classify with no WAV", classify_body(kYesNo, b64("not a wav file at all")).dump()},
      {"classify with a WAV at 10 Hz",
       classify_body(kYesNo, b64(wf::local_backend::speech::encode_wav(
                                 wf::local_backend::speech::Samples(20, 100), 10)))
           .dump()},
      {"classify without data",
       R"({"messages":[{"role":"system","content":"YES or NO"},)"
       R"({"role":"user","content":[{"type":"input_audio","input_audio":{}}]}],"mode":"classify"})"},
  };
  for (const auto& c : cases) {
    Answer a = function("voice", token, c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_FALSE(a.j().value("error", "").empty()) << c.name;
  }
  // The body is a good one, so the token is the one thing to refuse here.
  EXPECT_EQ(function("voice", "wrong", classify_body(kYesNo, wav).dump()).status, 401);
  // The same body with the right token is answered, which also shows that the bad requests did not
  // harm the server.
  EXPECT_EQ(function("voice", token, classify_body(kYesNo, wav).dump()).j()["answer"], "YES");
}

TEST_F(LocalBackendTest, ParallelRequestsGetTheirOwnAnswers) {
  // One account for every thread, so the requests also meet in the same usage row.
  std::string token = signed_up();
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes only its own element and the vectors do not
  // grow, so no lock is needed.
  std::vector<std::string> corrections(8), transcripts(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Later rounds overwrite earlier ones; the last answer of each thread is the one checked.
      for (int k = 0; k < 5; ++k) {
        Answer c = function("correct", token, json{{"text", "teh cat number " + std::to_string(i)}}.dump());
        corrections[i] = c.j().value("corrected", "");
        transcripts[i] =
            parse_stream(function("voice", token, conversation("teh cat").dump()).body).transcript;
      }
    });
  // The results are read only after this, when no thread writes to them any more.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    // The number in the text tells the threads apart: an answer handed to the wrong request would
    // carry another one.
    EXPECT_EQ(corrections[i], "The cat number " + std::to_string(i));
    EXPECT_NE(transcripts[i].find("the, spelled t h e"), std::string::npos) << transcripts[i];
  }
  EXPECT_EQ(usage(token).j()[0]["tokens_used"].get<int>() > 0, true);
}

// ---------------------------------------------------------------- bad traffic

TEST_F(LocalBackendTest, HalfSentRequestsDoNotHoldUpOthers) {
  std::string token = signed_up();
  // Holds the connections open until the test ends; closing one would release whatever the server
  // keeps for it.
  std::vector<std::unique_ptr<RawConnection>> slow;
  // Alternates between two ways of stalling: a body that breaks off far short of its announced 50
  // bytes, and headers without the blank line that ends them.
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    slow.back()->send(
        i % 2 ? "POST /functions/v1/correct HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"te"
              : "GET /rest/v1/usage_daily HTTP/1.1\r\nHost: x\r\n");
  }
  // Asked while all sixty wait, with a client that gives up long before they time out.
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(3, 0);
  cli.set_read_timeout(3, 0);
  auto r = cli.Post("/functions/v1/correct", {{"Authorization", "Bearer " + token}}, R"({"text":"teh cat"})",
                    "application/json");
  // A server with its workers tied up by the sixty would leave this client without an answer after
  // three seconds.
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["corrected"], "The cat");
}

TEST_F(LocalBackendTest, OversizedBodiesAreRefusedBeforeTheyAreSent) {
  std::string token = signed_up();
  // Only the headers are sent: the answer must not wait for a body that never comes.
  RawConnection c(port_);
  // Announces 16 MiB, well over the 1 MiB this fixture allows, and sends none of it.
  ASSERT_TRUE(c.send("POST /functions/v1/voice HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: application/json\r\nContent-Length: 16777216\r\n\r\n"));
  std::string a = c.answer();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(a.rfind("HTTP/1.1 413", 0), 0u) << a;
  EXPECT_NE(a.find("too large"), std::string::npos) << a;
  RawConnection bad(port_);
  // A length that is not a number is a malformed request, answered with 400 and not 413.
  ASSERT_TRUE(bad.send("POST /functions/v1/correct HTTP/1.1\r\nHost: x\r\nContent-Length: lots\r\n\r\n"));
  EXPECT_EQ(bad.answer().rfind("HTTP/1.1 400", 0), 0u);
  // The default limit leaves room for the app's largest request (a recording of about 1.4 MB).
  EXPECT_GE(wf::local_backend::Options{}.max_body, 2u * 1024 * 1024);
  EXPECT_LE(wf::local_backend::Options{}.max_body, 8u * 1024 * 1024);
}

// A body sent in chunks, whose size no header gives.
std::string chunked(const std::string& body) {
  std::ostringstream out;
  out << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
  return out.str();
}

TEST_F(LocalBackendTest, ChunkedBodiesAreHeldToTheLimitAsTheyArrive) {
  std::string token = signed_up();
  // Under the limit a chunked body is read as any other.
  RawConnection small(port_);
  ASSERT_TRUE(small.send("POST /functions/v1/correct HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunked(R"({"text":"teh cat"})")));
  std::string a = small.answer();
  EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
  EXPECT_NE(a.find("The cat"), std::string::npos) << a;

  // Past it (1 MB here), without a token, the answer is 413 while the body still comes, and the rest
  // is not read: of 64 MB offered, the sending stops long before the end.
  RawConnection big(port_);
  ASSERT_TRUE(
      big.send("POST /functions/v1/correct HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string piece = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  int sent = 0;
  while (sent < 1024 && big.send(piece)) ++sent;
  EXPECT_LT(sent, 1024);
  a = big.answer();
  EXPECT_EQ(a.rfind("HTTP/1.1 413", 0), 0u) << a.substr(0, 200);
  EXPECT_NE(a.find("too large"), std::string::npos) << a.substr(0, 200);

  // One chunk that announces more than the limit is refused before any of it is sent.
  RawConnection announced(port_);
  ASSERT_TRUE(
      announced.send("POST /functions/v1/voice HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "7fffffff\r\n"));
  a = announced.answer();
  EXPECT_EQ(a.rfind("HTTP/1.1 413", 0), 0u) << a;
}

TEST_F(LocalBackendTest, RequestHeadsAreHeldToTheirLimits) {
  std::string token = signed_up();
  auto many_headers = [](int n, std::size_t value_size) {
    std::string h;
    for (int i = 0; i < n; ++i)
      h += "X-Filler-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    return h;
  };
  struct Case {
    const char* what;
    std::string headers;
    const char* status;
  };
  for (const Case& c : {Case{"a usual number of headers", many_headers(40, 20), "HTTP/1.1 200"},
                        Case{"too many headers", many_headers(100'000, 1), "HTTP/1.1 431"},
                        Case{"headers too large in all", many_headers(4, 7000), "HTTP/1.1 431"}}) {
    RawConnection conn(port_);
    // Sent as the server reads it: a refusal closes the connection before all of it may be sent.
    conn.send("GET /rest/v1/usage_daily HTTP/1.1\r\nHost: x\r\napikey: " + std::string(kKey) +
              "\r\nAuthorization: Bearer " + token + "\r\n" + c.headers + "\r\n");
    std::string a = conn.answer();
    EXPECT_EQ(a.rfind(c.status, 0), 0u) << c.what << ": " << a.substr(0, 200);
  }

  // Two hundred clients that trickle header lines hold a worker each only for a few seconds: a
  // correction asked meanwhile is answered, by a client that would give up after 30 s.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    slow.back()->send("GET /rest/v1/usage_daily HTTP/1.1\r\nHost: x\r\n");
  }
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    // At most 40 rounds of one line each, one a second.
    for (int round = 0; round < 40 && !answered; ++round) {
      for (auto& c : slow) c->send("X-Slow-" + std::to_string(round) + ": 1\r\n");
      for (int t = 0; t < 10 && !answered; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(30, 0);
  auto r = cli.Post("/functions/v1/correct", {{"Authorization", "Bearer " + token}}, R"({"text":"teh cat"})",
                    "application/json");
  answered = true;
  trickle.join();
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["corrected"], "The cat");
  // The trickling clients were told why.
  EXPECT_EQ(slow.front()->answer().rfind("HTTP/1.1 408", 0), 0u);
}

TEST_F(LocalBackendTest, FailedSignInsAreSlowedPerAccountAndPerAddress) {
  signed_up("owner@example.org");
  auto sign_in = [this](const std::string& email, const std::string& password) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    return cli.Post("/auth/v1/token?grant_type=password", {{"apikey", kKey}},
                    json{{"email", email}, {"password", password}}.dump(), "application/json");
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in("owner@example.org", "wrong password")->status, 400) << i;
  // After five failures the account waits, even for the right password, and is told how long.
  auto locked = sign_in("owner@example.org", "correct horse");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 429) << locked->body;
  ASSERT_TRUE(locked->has_header("Retry-After"));
  EXPECT_GE(std::stoi(locked->get_header_value("Retry-After")), 1);
  EXPECT_NE(json::parse(locked->body).value("msg", "").find("Try again in"), std::string::npos);
  // One address trying many accounts waits after twenty failures in all (five of them above).
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(sign_in("guess" + std::to_string(i) + "@example.org", "wrong password")->status, 400) << i;
  auto slowed = sign_in("someone.else@example.org", "any password");
  ASSERT_TRUE(slowed);
  EXPECT_EQ(slowed->status, 429) << slowed->body;
}

TEST_F(LocalBackendTest, PasswordHashesRunAFewAtATime) {
  // Sign-ups at once, each a password hash of 64 MiB: one runs, one more waits for its turn, the
  // rest are refused at once instead of all taking their memory together. Each request is sent but
  // for its last byte, and then all the last bytes go together, so that they arrive at once however
  // slowly this machine opens connections.
  wf::local_backend::Options o;
  o.hashes_at_once = 1;
  o.hashes_waiting = 1;
  start(o);
  constexpr int kAtOnce = 32;
  constexpr int kPatience = 60;  // the one waiting may wait its turn for a while on a slow machine
  std::vector<std::unique_ptr<RawConnection>> conns;
  std::vector<std::string> last;
  for (int i = 0; i < kAtOnce; ++i) {
    const std::string body =
        json{{"email", "reader" + std::to_string(i) + "@example.org"}, {"password", "correct horse"}}.dump();
    const std::string request =
        "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\napikey: " + std::string(kKey) +
        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    conns.push_back(std::make_unique<RawConnection>(port_, kPatience));
    ASSERT_TRUE(conns.back()->send(request.substr(0, request.size() - 1))) << i;
    last.push_back(request.substr(request.size() - 1));
  }
  for (int i = 0; i < kAtOnce; ++i) ASSERT_TRUE(conns[i]->send(last[i])) << i;
  std::vector<std::string> answers(kAtOnce);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) threads.emplace_back([&, i] { answers[i] = conns[i]->answer(); });
  for (auto& t : threads) t.join();
  int done = 0, busy = 0, refused = -1;
  for (int i = 0; i < kAtOnce; ++i) {
    const std::string& a = answers[i];
    if (a.rfind("HTTP/1.1 200", 0) == 0) {
      ++done;
    } else if (a.rfind("HTTP/1.1 429", 0) == 0 && a.find("Too many sign-ups at once") != std::string::npos) {
      EXPECT_NE(a.find("Retry-After: 1"), std::string::npos) << a;
      ++busy;
      refused = i;
    } else {
      ADD_FAILURE() << i << ": " << a;
    }
  }
  EXPECT_GE(done, 1);
  EXPECT_GE(busy, 1);
  // Afterwards a sign-up hashes as usual, and one that was refused goes through when tried again.
  signed_up();
  if (refused >= 0) signed_up("reader" + std::to_string(refused) + "@example.org");
}

TEST_F(LocalBackendTest, OneEndlessWordIsAnsweredAndKept) {
  std::string token = signed_up();
  // Close to the limit of the body (1 MB here): a single word no list holds, which once took more
  // than a minute.
  const std::string word(900'000, 'q');
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(30, 0);
  auto r = cli.Post("/functions/v1/correct", {{"Authorization", "Bearer " + token}},
                    json{{"text", "teh cat " + word + " sat"}}.dump(), "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body).value("corrected", ""), "The cat " + word + " sat");
}

TEST_F(LocalBackendTest, WrongTypesBadTextAndWrongMethodsAreClientErrors) {
  std::string token = signed_up();
  const httplib::Headers both = {{"apikey", kKey}, {"Authorization", "Bearer " + token}};
  // %FF is a byte that cannot occur in UTF-8. An error message that quoted it as it stands could
  // not be written as JSON.
  Answer bad_select = call("GET", "/rest/v1/usage_daily?select=%FF", "", both);
  EXPECT_EQ(bad_select.status, 400);
  EXPECT_FALSE(bad_select.j().is_discarded()) << bad_select.body;  // still valid JSON
  // This name is valid UTF-8 but no column of the table, so it is refused for another reason than
  // the one above.
  EXPECT_EQ(call("GET", "/rest/v1/usage_daily?select=plan,%C3%A9", "", both).status, 400);

  struct Case {
    const char* method;
    const char* path;
    // The Allow header a 405 answer has to carry, naming the methods that would work.
    const char* allow;
  };
  for (const Case& c :
       {Case{"GET", "/functions/v1/correct", "POST"}, Case{"DELETE", "/functions/v1/voice", "POST"},
        Case{"POST", "/rest/v1/usage_daily", "GET, HEAD"},
        Case{"PUT", "/storage/v1/object/public/Wrenfold/latest.json", "GET, HEAD"},
        Case{"GET", "/auth/v1/token", "POST"}}) {
    // call() knows just GET and POST, so the request is put together by hand with the method of
    // the case.
    httplib::Client cli("127.0.0.1", port_);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    // No token is sent, and the answer is still 405 and not 401: the method is judged before the
    // session.
    req.headers = {{"apikey", kKey}};
    auto r = cli.send(req);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r->get_header_value("Allow"), c.allow) << c.path;
  }
}

TEST(LocalBackendDatabase, OneWrittenBeforeTheRefreshReuseWindowOpensAndWorks) {
  TempDir dir;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(wf::local_backend::utf8(dir.path() / "backend.sqlite3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(
                  db,
                  "CREATE TABLE tokens (hash TEXT NOT NULL, kind INTEGER NOT NULL, user_id INTEGER NOT NULL,"
                  " expires_at INTEGER NOT NULL, PRIMARY KEY (kind, hash))",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  wf::local_backend::Options o;
  o.port = 0;
  o.data_dir = dir.str();
  o.anon_key = kKey;
  wf::local_backend::LocalBackend backend(o);
  httplib::Client cli("127.0.0.1", backend.start());
  auto up = cli.Post("/auth/v1/signup", {{"apikey", kKey}},
                     R"({"email":"old@example.org","password":"correct horse"})", "application/json");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  const std::string refresh = json::parse(up->body)["refresh_token"];
  for (int i = 0; i < 2; ++i) {
    auto re = cli.Post("/auth/v1/token?grant_type=refresh_token", {{"apikey", kKey}},
                       json{{"refresh_token", refresh}}.dump(), "application/json");
    ASSERT_TRUE(re);
    EXPECT_EQ(re->status, 200) << re->body;
  }
}

TEST_F(LocalBackendTest, SpokenAnswerAboutAnOverlongSelectionIsShort) {
  std::string token = signed_up();
  std::string selection;
  // 2001 words, one too many. The correction call answers such a text with 413, while the voice
  // call explains the limit aloud, so the user hears what is wrong.
  for (int i = 0; i < 2001; ++i) selection += "teh ";
  Spoken s = parse_stream(function("voice", token, conversation(selection).dump()).body);
  // The refusal is a complete stream with its end marker, like any other answer.
  EXPECT_TRUE(s.done_last);
  EXPECT_NE(s.transcript.find("at most 2000 words"), std::string::npos) << s.transcript;
}

// ---------------------------------------------------------------- the corrector on its own

// The app and the local backend read a text's words alike: a character written in more bytes than
// it needs (an overlong form), a surrogate or a stray byte is never white space, whatever it would
// decode to; real white space separates words in both.
TEST(TextReading, OverlongFormsAndStrayBytesAreNotWhiteSpaceToTheAppOrTheBackend) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t words;
  };
  const std::vector<Case> cases = {
      {"space in two bytes",
       "a\xC0\xA0"
       "b",
       1},
      {"space in three bytes",
       "a\xE0\x80\xA0"
       "b",
       1},
      {"space in four bytes",
       "a\xF0\x80\x80\xA0"
       "b",
       1},
      {"next line in three bytes",
       "a\xE0\x82\x85"
       "b",
       1},
      {"no-break space in three bytes",
       "a\xE0\x82\xA0"
       "b",
       1},
      {"ideographic space in four bytes",
       "a\xF0\x83\x80\x80"
       "b",
       1},
      {"a lone continuation byte 0x85",
       "a\x85"
       "b",
       1},
      {"a lone continuation byte 0xA0",
       "a\xA0"
       "b",
       1},
      {"a surrogate",
       "a\xED\xA0\x80"
       "b",
       1},
      {"beyond U+10FFFF",
       "a\xF4\x90\x80\x80"
       "b",
       1},
      {"a cut-off sequence before a space", "a\xE2\x80 b", 2},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       2},
      {"next line",
       "a\xC2\x85"
       "b",
       2},
      {"em space",
       "a\xE2\x80\x83"
       "b",
       2},
      {"ideographic space",
       "a\xE3\x80\x80"
       "b",
       2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wf::words::count(c.text), c.words) << "app: " << c.what;
    EXPECT_EQ(wf::local_backend::count_words(c.text), c.words) << "backend: " << c.what;
  }
}

class CorrectorTest : public ::testing::Test {
 protected:
  static const wf::local_backend::Corrector& corrector() {
    static const wf::local_backend::Corrector c;
    return c;
  }
  // Without the default time budget: on a loaded machine (eight searches side by side under a
  // sanitizer) a search can take longer than it, and the words it keeps would depend on the load.
  static std::string fixed(const std::string& text) {
    return corrector().correct(text, std::chrono::minutes(10)).text;
  }
};

TEST_F(CorrectorTest, PutsRightWhatDyslexicWritersOftenWrite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // sound-spellings
      {"I wos late becos the bus was slow.", "I was late because the bus was slow."},
      {"He sed he would come to skool tonite.", "He said he would come to school tonight."},
      // real words in the place of others, decided from the words around them
      {"their going to the park later.", "They're going to the park later."},
      {"She ran form the garden.", "She ran from the garden."},
      {"The bog barked at the postman.", "The dog barked at the postman."},
      {"I no what you mean.", "I know what you mean."},
      {"We where going to the shop.", "We were going to the shop."},
      {"He is taller then me.", "He is taller than me."},
      {"I would of come if I new.", "I would have come if I knew."},
      {"Can you here me?", "Can you hear me?"},
      {"I want too go home.", "I want to go home."},
      {"We walk back two the park.", "We walk back to the park."},
      {"Go and tell is wife.", "Go and tell his wife."},
      {"This is there house.", "This is their house."},
      {"It was a grate day at the beech.", "It was a great day at the beach."},
      // misspellings whose nearest word is not the word meant
      {"The sytem is down, dispite that we carry on.", "The system is down, despite that we carry on."},
      {"I recieved a leter from my freind.", "I received a letter from my friend."},
      {"I dont no were my bag is.", "I don't know where my bag is."},
      // articles
      {"I have a apple and an banana.", "I have an apple and a banana."},
      {"It took a hour.", "It took an hour."},
      {"TEH END", "THE END"},
      // spellings that are also rare names, a slip from a word
      {"I like thier new car.", "I like their new car."},
      {"Put teh box down.", "Put the box down."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fixed(in), out) << "input: " << in;
}

TEST_F(CorrectorTest, LeavesCorrectTextNamesAndUnknownsAlone) {
  const std::vector<std::string> cases = {
      "The cat sat on the mat.",
      "Their house is over there, and they're at home.",
      "It's time to see whether the weather holds.",
      "Ask Priyanka and Siobhan about the NASA grant.",
      "Licensors may relicense the noncommercial formatters.",
      "See section (i) and (ii) of the contract.",
      "We met at the cafe, a fiance in tow.",
      "The quick brown fox jumps over the lazy dog.",
      "I had had enough of it.",
      "Qwzxv is not a word and nothing is close to it.",
      // names written small, and words with their diacritics
      "I met aoife at the station.",
      "Such a na\u00efve plan, said Zo\u00eb.",
  };
  for (const auto& t : cases) EXPECT_EQ(fixed(t), t);
}

TEST_F(CorrectorTest, JoinsSplitsAndPutsBackEndingsAndApostrophesFromContext) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // two words run together, none lost; shorthand the model knows as a word
      {"I haveto go now.", "I have to go now."},
      {"The software consists ofa language module.", "The software consists of a language module."},
      {"We had alot of fun.", "We had a lot of fun."},
      // a word written as two
      {"I go there some times.", "I go there sometimes."},
      // a missing ending or apostrophe that the words around settle
      {"He go to school.", "He goes to school."},
      {"We ate two apple and a pear.", "We ate two apples and a pear."},
      {"They sold 12 car last week.", "They sold 12 cars last week."},
      {"I cant go.", "I can't go."},
      {"Lets go home.", "Let's go home."},
      {"I think Ill go home, Id like that.", "I think I'll go home, I'd like that."},
      // a doubled common word is a slip
      {"I went to to the shop.", "I went to the shop."},
      // "an" for "and"
      {"We had fish an chips.", "We had fish and chips."},
      // a capitalised misspelling inside a sentence whose letters are shaped like a word's
      {"Then the Pollce came to the house.", "Then the Police came to the house."},
      {"The Pollce came to the house.", "The Police came to the house."},
      // ... and a capitalised word of the lists a slip away from one
      {"He flew to Londen and then to Berlinn.", "He flew to London and then to Berlin."},
      // a regular past made of an irregular verb
      {"I swimed in the sea.", "I swam in the sea."},
      {"He runned home and goed to bed.", "He ran home and went to bed."},
      {"She catched the ball, I thinked.", "She caught the ball, I thought."},
      {"We had taked the bus.", "We had taken the bus."},
      {"Swimed across, he bringed it back.", "Swam across, he brought it back."},
      // a sound-spelling starting a sentence
      {"becos it rained, we left.", "Because it rained, we left."},
      {"Becos it rained, we left.", "Because it rained, we left."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fixed(in), out) << "input: " << in;
}

TEST_F(CorrectorTest, DoesNoHarmToRepetitionNamesPluralsAndOtherLanguages) {
  const std::vector<std::string> cases = {
      "It was slow slow slow.",
      "We swam in the deep deep sea.",
      "Rin Tin Tin ran home.",
      "It was very very good.",
      "I like maths.",
      "She said j'aime Paris.",
      "There was a another dog.",
      "It was a naïve plan.",
      // a name written small that no list knows, but shaped like a name
      "I met saoirse at the station.",
      "Licensors may relicense the noncommercial formatters.",
      "Did he go home?",
      "He was ill all week.",
      "The cave is dark.",
      // words of the lists made of two words are not cut, two words making a rarer one not joined
      "She read the paperback with her boyfriend.",
      "We bought a paper back then.",
      // a spelling is not cut into the same word twice, nor a capitalised word inside a
      // sentence put right to a rare word
      "The remote takes two aa batteries.",
      "The Licensor grants these rights.",
      // a roman numeral counts as a word though no list holds it
      "Read part vii of the plan, then part xiv.",
      // British spellings of the lists are words, though the US ones are offered for slips
      "Meeting a more advanced civilisation, we realise how far we are behind.",
      // a capitalised word after another, or after an initial, belongs to a name
      "The stock of Du Pont fell.",
      "I, John A. Notte, sign it.",
      // names of the lists a slip away from a place are names
      "We met Parris and Lindon at noon.",
      // a noun after a number that goes on into another noun names a kind
      "We planted two apple trees.",
      "One of two alternative courses must be taken.",
      // nor is a year or a day a count
      "In his 1915 paper, he showed it.",
      "The Nov. 8 election was close.",
      // "is" and "his" each where they belong
      "This is his book, and what he says is true.",
      "Is his dog here?",
      // names of the lists starting a sentence
      "Podger came. Sansom left. Gordin stayed.",
      // ... and one that no list knows, shaped like a name
      "Karns, who lived here, left.",
  };
  for (const auto& t : cases) EXPECT_EQ(fixed(t), t);
}

TEST_F(CorrectorTest, KeepsUnknownWordsWhenTheBudgetIsSpentAndCapsEveryCall) {
  // With no time at all the misspellings stay as they are, even "teh". The call still returns the
  // text and reports the shortage in out_of_time instead of failing.
  auto c = corrector().correct("I beleive teh wether is nise.", std::chrono::milliseconds(0));
  EXPECT_TRUE(c.out_of_time);
  EXPECT_EQ(c.text, "I beleive teh wether is nise.");
  // Exactly the permitted number of words; the space at the end does not count as another.
  std::string many;
  for (std::size_t i = 0; i < wf::local_backend::kMaxWords; ++i) many += "word ";
  EXPECT_NO_THROW(corrector().correct(many));
  // The text ends with a space, so "more" stands as a word of its own and is the one too many.
  EXPECT_THROW(corrector().correct(many + "more"), wf::local_backend::TextTooLong);
}

TEST_F(CorrectorTest, CorrectsSideBySideWithTheSameResults) {
  const std::vector<std::string> texts = {"I beleive teh wether is nise.", "their going to skool",
                                          "She ran form the garden.", "I recieved a leter."};
  // The results of a single thread, worked out first, are the measure for the parallel ones.
  std::vector<std::string> alone;
  for (const auto& t : texts) alone.push_back(fixed(t));
  std::vector<std::thread> threads;
  // One list for each thread, so that no two of them add to the same one.
  std::vector<std::vector<std::string>> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each thread goes through the four texts in the same order, so position k in its list
      // belongs to text k % 4; at 50 rounds that is k = 49, text 1, for the last.
      for (int k = 0; k < 50; ++k)
        seen[i].push_back(fixed(texts[static_cast<std::size_t>(k) % texts.size()]));
    });
  for (auto& t : threads) t.join();
  for (const auto& s : seen)
    for (std::size_t k = 0; k < s.size(); ++k) EXPECT_EQ(s[k], alone[k % texts.size()]);
}

// ---------------------------------------------------------------- the mapped model and word data

// The model read in place gives pocketsphinx's own ids and scores, with and without histories, for
// n-grams the model has, n-grams it backs off from, and words it lacks.
TEST(MappedLanguageModel, ScoresAsPocketsphinxDoes) {
  using wf::local_backend::LanguageModel;
  const auto path = wf::local_backend::default_resources().language_model;
  const LanguageModel mapped(path);
  const LanguageModel library(path, LanguageModel::Reading::library);
  ASSERT_TRUE(mapped.mapped());
  ASSERT_FALSE(library.mapped());
  ASSERT_EQ(mapped.size(), library.size());
  for (std::int32_t id = 0; id < library.size(); ++id) ASSERT_EQ(mapped.word(id), library.word(id)) << id;
  for (const char* w :
       {"the", "cat", "<s>", "</s>", "<UNK>", "<unk>", "'cause", "receive", "Cat", "qwzxv", ""})
    EXPECT_EQ(mapped.id(w), library.id(w)) << w;
  // Trigrams as read, "h2 h1 w".
  const std::vector<std::array<const char*, 3>> trigrams = {
      {"one", "of", "the"},           {"<s>", "i", "think"},    {"the", "cat", "sat"},
      {"sat", "on", "the"},           {"a", "lot", "of"},       {"i", "would", "have"},
      {"their", "going", "to"},       {"the", "dog", "barked"}, {"she", "ran", "from"},
      {"she", "ran", "form"},         {"taller", "than", "me"}, {"the", "purple", "aardvark"},
      {"qwzxv", "the", "cat"},        {"the", "qwzxv", "cat"},  {"of", "the", "</s>"},
      {"zebra", "quantum", "lettuce"}};
  for (const auto& t : trigrams) {
    const std::int32_t h2 = library.id(t[0]), h1 = library.id(t[1]), w = library.id(t[2]);
    const std::string name = std::string(t[0]) + " " + t[1] + " " + t[2];
    EXPECT_EQ(mapped.score(w), library.score(w)) << name;
    EXPECT_EQ(mapped.score(w, h1), library.score(w, h1)) << name;
    EXPECT_EQ(mapped.score(w, h1, h2), library.score(w, h1, h2)) << name;
  }
  // And a spread of ids over the whole vocabulary, most of them histories the model never saw.
  std::uint32_t r = 12345;
  auto next = [&r, n = library.size()] {
    r = r * 1103515245u + 12345u;
    return static_cast<std::int32_t>((r >> 8) % static_cast<std::uint32_t>(n));
  };
  for (int k = 0; k < 3000; ++k) {
    const std::int32_t w = next(), h1 = next(), h2 = next();
    ASSERT_EQ(mapped.score(w, h1, h2), library.score(w, h1, h2)) << w << " " << h1 << " " << h2;
  }
}

// The compiled word data in a cache folder: what a lexicon answers, to compare lexicons by.
std::string answers(const wf::local_backend::Lexicon& lex) {
  std::string out = std::to_string(lex.size()) + " " + std::to_string(lex.longest()) + "\n";
  for (const char* w : {"the", "cat", "colour", "aoife", "English", "english", "NASA", "qwzxv", "they're"})
    out += std::string(w) + " " + std::to_string(lex.find(w)) + std::to_string(lex.is_word(w)) +
           std::to_string(lex.is_name(w)) + std::to_string(lex.is_capitalised_word(w)) + "\n";
  for (const char* typo : {"beleive", "teh", "becos", "skool", "recieve", "wich", "definately", "freind"}) {
    out += typo;
    for (const auto& c : lex.candidates(typo, 3.0f))
      out += " " + lex.word(c.word) + ":" + std::to_string(c.cost) + ":" +
             std::to_string(lex.frequency(c.word)) + ":" + std::to_string(lex.model_id(c.word)) + ":" +
             std::to_string(lex.is_common(c.word));
    out += "\n";
  }
  return out;
}

class CompiledWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.cache_dir = cache_.path();
    reference_ = answers(in_memory());
  }
  static const wf::local_backend::Lexicon& in_memory() {
    static const wf::local_backend::Lexicon lex([] {
      wf::local_backend::LexiconPaths p;
      p.cache_dir.clear();
      return p;
    }());
    return lex;
  }
  std::string compiled_bytes() const {
    return wf::test::read_file(wf::local_backend::compiled_lexicon_path(paths_));
  }

  TempDir cache_;
  wf::local_backend::LexiconPaths paths_;
  std::string reference_;
};

TEST_F(CompiledWordsTest, AreBuiltOnceThenMappedWithTheSameAnswers) {
  EXPECT_FALSE(in_memory().mapped());
  {
    const wf::local_backend::Lexicon first(paths_);
    EXPECT_TRUE(first.mapped());
    EXPECT_EQ(answers(first), reference_);
  }
  const auto file = wf::local_backend::compiled_lexicon_path(paths_);
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  const auto built = std::filesystem::last_write_time(file);
  const wf::local_backend::Lexicon second(paths_);
  EXPECT_TRUE(second.mapped());
  EXPECT_EQ(answers(second), reference_);
  EXPECT_EQ(std::filesystem::last_write_time(file), built);  // mapped as it was, not built again
  // Nothing but the file is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache_.path()), {}), 1);
}

TEST_F(CompiledWordsTest, DamagedFilesAreBuiltAgain) {
  std::string good;
  {
    const wf::local_backend::Lexicon first(paths_);
    good = compiled_bytes();
  }
  const auto file = wf::local_backend::compiled_lexicon_path(paths_);
  using Damage = std::function<void()>;
  const std::vector<std::pair<std::string, Damage>> cases = {
      {"removed", [&] { std::filesystem::remove(file); }},
      {"empty", [&] { wf::test::write_file(file, ""); }},
      {"cut to a few bytes", [&] { wf::test::write_file(file, good.substr(0, 20)); }},
      {"cut in half", [&] { wf::test::write_file(file, good.substr(0, good.size() / 2)); }},
      {"one byte short", [&] { wf::test::write_file(file, good.substr(0, good.size() - 1)); }},
      {"one byte longer", [&] { wf::test::write_file(file, good + "x"); }},
      {"a byte changed in the middle",
       [&] {
         std::string bad = good;
         bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x5a);
         wf::test::write_file(file, bad);
       }},
      {"the header overwritten",
       [&] { wf::test::write_file(file, std::string(64, '\xff') + good.substr(64)); }},
      {"another format's file", [&] { wf::test::write_file(file, "not word data\n"); }},
  };
  for (const auto& [name, damage] : cases) {
    damage();
    const wf::local_backend::Lexicon lex(paths_);
    EXPECT_TRUE(lex.mapped()) << name;
    EXPECT_EQ(answers(lex), reference_) << name;
    EXPECT_TRUE(compiled_bytes() == good) << name << ": the file was not built again";
  }
}

TEST_F(CompiledWordsTest, AChangedListIsCompiledAgain) {
  // A copy of the lists, so one can change.
  TempDir lists;
  for (const auto& e : std::filesystem::directory_iterator(paths_.word_lists))
    std::filesystem::copy_file(e.path(), lists.path() / e.path().filename());
  paths_.word_lists = lists.path();
  {
    const wf::local_backend::Lexicon before(paths_);
    EXPECT_FALSE(before.is_word("wrenfoldery"));
  }
  const auto list = lists.path() / "american-words.10";
  wf::test::write_file(list, wf::test::read_file(list) + "wrenfoldery\n");
  const wf::local_backend::Lexicon after(paths_);
  EXPECT_TRUE(after.mapped());
  EXPECT_TRUE(after.is_word("wrenfoldery"));
  EXPECT_TRUE(after.is_word("the"));
}

TEST_F(CompiledWordsTest, ACacheFolderThatCannotBeWrittenKeepsThemInMemory) {
  // A file where the folder should be, and a folder where the file should be.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"the folder is a file",
       [&] {
         wf::test::write_file(cache_.path() / "taken", "");
         paths_.cache_dir = cache_.path() / "taken";
       }},
      {"the file is a folder",
       [&] {
         paths_.cache_dir = cache_.path() / "cache";
         std::filesystem::create_directories(wf::local_backend::compiled_lexicon_path(paths_) / "inside");
       }},
  };
  for (const auto& [name, arrange] : cases) {
    arrange();
    const wf::local_backend::Lexicon lex(paths_);
    EXPECT_FALSE(lex.mapped()) << name;
    EXPECT_EQ(answers(lex), reference_) << name;
  }
}

// ---------------------------------------------------------------- manifest and unknown paths

TEST_F(LocalBackendTest, ManifestIsServedFromTheStorageFolder) {
  const std::string path = "/storage/v1/object/public/Wrenfold/latest.json";
  // Without a published manifest, the running version is the latest.
  Answer none = call("GET", path, "", {});
  EXPECT_EQ(none.status, 200);
  // Reporting its own version means a client of that version sees nothing newer to install.
  EXPECT_EQ(none.j().value("version", ""), WRENFOLD_VERSION);
  EXPECT_FALSE(none.j().value("url", "").empty());
  const std::string manifest = R"({"version": "1.5.0", "url": "http://127.0.0.1/wrenfold.deb"})";
  // Written while the backend is running: the next request has to pick it up without a restart.
  wf::test::write_file(dir_.path() / "storage" / "latest.json", manifest);
  Answer a = call("GET", path, "", {});
  EXPECT_EQ(a.status, 200);
  // Compared as text and not as JSON, since the file has to be passed on byte for byte.
  EXPECT_EQ(a.body, manifest);
  // The path climbs out of the storage folder to the database and is answered like one that does
  // not exist.
  EXPECT_EQ(call("GET", "/storage/v1/object/public/Wrenfold/../../backend.sqlite3", "", {}).status, 404);
  EXPECT_EQ(call("GET", "/nowhere", "", {}).status, 404);
}

}  // namespace
