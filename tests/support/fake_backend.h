// SPDX-License-Identifier: GPL-3.0-or-later
// A fake of the hosted backend for tests: a real HTTP server on 127.0.0.1 (ephemeral port) that
// speaks every endpoint the client uses, with in-memory state, scriptable answers and a record of
// every request.
//
// Typical use:
//
//   wf::test::FakeBackend fake;       // listening at once
//   fake.install();                   // config points here; services().http is a linux_os::CurlHttpClient
//   fake.sign_in();                   // a real sign-in of the default account (auth.json written)
//   fake.push(Endpoint::Correct, Reply::status_only(429));        // the next /correct answers 429
//   fake.push(Endpoint::VoiceSpeak, Reply::never());                // the next speak never answers
//   fake.push(Endpoint::Usage, Reply::json({{"plan", "free"}}).after(50ms));
//   ... exercise the system ...
//   auto r = fake.last(Endpoint::Correct);
//   EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
//   EXPECT_EQ(r.json()["text"], "teh text");
//   EXPECT_FALSE(r.has_header("apikey"));
//
// Answers are chosen in this order: a queued reply for the endpoint (push, used once each, oldest
// first), else the endpoint's handler (set_handler), else the default behaviour below.
//
// Default behaviour:
// - Auth (apikey must equal anon_key(), else 401 {"message":"Invalid API key"}):
//   password sign-in checks the in-memory accounts (one default account: kEmail / kPassword);
//   sign-up adds an account and answers with a session, or, after require_confirmation(true), with
//   a user object and no session (the account then cannot sign in until confirm(email));
//   recover answers 200 "{}"; refresh rotates the pair of tokens (a refresh token works once).
//   Sessions: {access_token, token_type, expires_in (expires_in(), 3600), expires_at,
//   refresh_token, user {id, email}}. Refusals carry error_description or msg as the service does.
// - REST usage_daily (apikey and a valid bearer token): the rows of set_usage_rows (default []).
// - /functions/v1/correct (valid bearer token, no apikey needed): {"corrected": ...}, by default the
//   text with a few common misspellings fixed (teh, recieve, wierd, definately, becuase, freind,
//   untill, seperate, alot -> a lot), or set_corrector's result.
// - /functions/v1/voice, mode "speak": a streamed "text/event-stream" body of "data: {chunk}" lines
//   (audio pieces with transcript pieces), then "data: [DONE]", with voice_line_delay() between lines;
//   set_voice_answer changes the transcript pieces and the PCM audio. Mode "classify":
//   {"answer": classify_answer()} (default "CONTINUE"), or set_classifier's result.
// - The update manifest (GET, no headers needed): set_manifest's object, by default version 1.4.0.
// - A bearer token the fake did not issue (or accept_token), or one revoked, gives 401
//   {"msg":"Invalid JWT"} on REST and edge functions. Unknown paths give 404.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace wf::test {

enum class Endpoint {
  SignIn,         // POST /auth/v1/token?grant_type=password
  SignUp,         // POST /auth/v1/signup
  Recover,        // POST /auth/v1/recover
  Refresh,        // POST /auth/v1/token?grant_type=refresh_token
  Usage,          // GET /rest/v1/usage_daily
  Correct,        // POST /functions/v1/correct
  VoiceSpeak,     // POST /functions/v1/voice, mode "speak" (or any mode other than "classify")
  VoiceClassify,  // POST /functions/v1/voice, mode "classify"
  Manifest,       // GET /storage/v1/object/public/Wrenfold/latest.json
  Other,          // anything else (answered 404 unless scripted)
};
std::string to_string(Endpoint e);

struct RecordedRequest {
  Endpoint endpoint = Endpoint::Other;
  std::string method;
  std::string path;           // without the query
  std::string query;          // the raw query, without "?"
  platform::Headers headers;  // as received (libcurl's own, such as Host and Accept, included)
  std::string body;

  // The value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // The body as JSON; throws when it is not JSON.
  nlohmann::json json() const;
};

// One scripted answer. Build with the factories and chain the modifiers:
//   Reply::json({{"msg", "nope"}}, 400).after(100ms).with_header("Retry-After", "1")
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  platform::Headers headers;
  std::chrono::milliseconds delay{0};  // before anything is sent
  // Non-empty: the body is sent chunked, one line (plus "\n") at a time, line_delay between lines.
  std::vector<std::string> lines;
  std::chrono::milliseconds line_delay{0};
  // The lines are sent as given, without a line end of their own: pieces that may split lines.
  bool raw_pieces = false;
  // The connection is closed after this many bytes of body (a plain body, announced whole in
  // Content-Length) or this many lines (a streamed body).
  std::optional<std::size_t> cut;
  bool hang = false;  // nothing is ever sent (until release_hanging() or the fake stops)

  static Reply json(const nlohmann::json& body, int status = 200);
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
  static Reply status_only(int status);  // an empty body
  static Reply stream(std::vector<std::string> lines, std::chrono::milliseconds line_delay = {},
                      int status = 200, std::string content_type = "text/event-stream");
  static Reply never();

  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& as_pieces() {
    raw_pieces = true;
    return *this;
  }
  Reply& cut_after(std::size_t bytes_or_lines) {
    cut = bytes_or_lines;
    return *this;
  }
};

class FakeBackend {
 public:
  static constexpr const char* kEmail = "reader@example.com";
  static constexpr const char* kPassword = "correct-horse";
  static constexpr const char* kAnonKey = "fake-anon-key";

  // Starts listening on 127.0.0.1; port 0 takes an ephemeral one.
  explicit FakeBackend(std::uint16_t port = 0);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  std::uint16_t port() const { return port_; }
  std::string anon_key() const { return kAnonKey; }
  std::string manifest_url() const;

  // Points the process configuration at this fake (SUPABASE_URL, SUPABASE_ANON_KEY,
  // WRENFOLD_API_BASE, UPDATE_CHECK_URL; the other values stay), sets platform::services().http
  // to a linux_os::CurlHttpClient. The session file is looked for in the data folder APPDATA names at
  // each use (point APPDATA at a temporary folder first).
  void install() const;
  // Signs the default account in through wf::auth (auth.json is written in the current data
  // folder); gives the access token.
  std::string sign_in() const;

  // ---- scripting
  void push(Endpoint e, Reply reply);
  void set_handler(Endpoint e, std::function<Reply(const RecordedRequest&)> handler);
  void clear_handler(Endpoint e);
  // Delays every answer of the endpoint that is not a queued reply (default or handler answers).
  void set_delay(Endpoint e, std::chrono::milliseconds d);
  // Lets every hanging answer finish (with 503) and the rest of the queue go on.
  void release_hanging();

  // ---- default behaviour
  void add_account(const std::string& email, const std::string& password, bool confirmed = true);
  void require_confirmation(bool on);
  void confirm(const std::string& email);
  // expires_in of new sessions; nullopt leaves the member out of the answer.
  void set_expires_in(std::optional<long long> seconds);
  // A session answer for an account, as the sign-in would give (tokens are valid here).
  nlohmann::json issue_session(const std::string& email);
  void accept_token(const std::string& access_token);
  void revoke_access_tokens();
  void set_usage_rows(nlohmann::json rows);
  void set_corrector(std::function<std::string(const std::string&)> corrector);
  static std::string default_correction(const std::string& text);
  // Transcript pieces (one chunk each) and the PCM audio, spread over the chunks.
  void set_voice_answer(std::vector<std::string> transcript_pieces, std::string pcm);
  void set_voice_line_delay(std::chrono::milliseconds d);
  void set_classify_answer(std::string answer);
  void set_classifier(std::function<std::string(const nlohmann::json& body)> classifier);
  void set_manifest(nlohmann::json manifest);

  // Applies a scenario (the standalone executable's file format; see fake_backend_main.cpp).
  void apply_scenario(const nlohmann::json& scenario);

  // ---- the record
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Endpoint e) const;
  std::size_t count(Endpoint e) const;
  RecordedRequest last(Endpoint e) const;  // throws std::runtime_error when there is none
  // Waits until at least n requests of the endpoint arrived; false on time-out.
  bool wait_for(Endpoint e, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_requests();
  // Called for every request as it arrives (the standalone executable logs with it).
  void on_request(std::function<void(const RecordedRequest&)> observer);

  static std::string base64(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace wf::test
