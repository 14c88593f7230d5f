// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fake_backend.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "account/auth.h"
#include "platform/linux/curl_http.h"
#include "platform/services.h"
#include "storage/config.h"

namespace wf::test {

using nlohmann::json;

// Runs an HTTP server on the loopback address that plays the account, usage, correction, voice and
// update services. Each request is sorted to an endpoint and recorded, then answered by a queued
// reply, else by the test's handler, else by default behaviour over accounts and tokens kept in
// memory. Server threads and the test share this state under one mutex; one condition variable
// wakes both tests waiting for requests and requests waiting for a delay or release. Client code
// reaches the server once install() has run. The endpoint names returned here are also the keys of
// a scenario's replies.
std::string to_string(Endpoint e) {
  switch (e) {
    case Endpoint::SignIn:
      return "sign_in";
    case Endpoint::SignUp:
      return "sign_up";
    case Endpoint::Recover:
      return "recover";
    case Endpoint::Refresh:
      return "refresh";
    case Endpoint::Usage:
      return "usage";
    case Endpoint::Correct:
      return "correct";
    case Endpoint::VoiceSpeak:
      return "voice_speak";
    case Endpoint::VoiceClassify:
      return "voice_classify";
    case Endpoint::Manifest:
      return "manifest";
    case Endpoint::Other:
      return "other";
  }
  return "other";
}

namespace {

// HTTP header names ignore case. The casts matter because tolower is undefined for negative char
// values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Inverts to_string by trying each value, so the names are spelled in one place. A new endpoint
// has to join this list too, or scenarios cannot name it.
std::optional<Endpoint> endpoint_from_name(const std::string& name) {
  for (Endpoint e : {Endpoint::SignIn, Endpoint::SignUp, Endpoint::Recover, Endpoint::Refresh,
                     Endpoint::Usage, Endpoint::Correct, Endpoint::VoiceSpeak, Endpoint::VoiceClassify,
                     Endpoint::Manifest, Endpoint::Other})
    if (to_string(e) == name) return e;
  return std::nullopt;
}

// Gives the first matching value as it was sent, without percent-decoding, and an empty string
// when the parameter is absent.
std::string query_param(const std::string& query, const std::string& name) {
  std::size_t start = 0;
  // After the last part, end equals the size and start becomes size + 1, which ends the loop. An
  // empty query makes one pass over an empty part.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view part(query.data() + start, end - start);
    if (part.starts_with(name + "=")) return std::string(part.substr(name.size() + 1));
    start = end + 1;
  }
  return {};
}

Endpoint classify(const RecordedRequest& r) {
  if (r.method == "POST" && r.path == "/auth/v1/token") {
    // Sign-in and refresh post to the same path; only the grant type in the query tells them
    // apart.
    const std::string grant = query_param(r.query, "grant_type");
    if (grant == "password") return Endpoint::SignIn;
    if (grant == "refresh_token") return Endpoint::Refresh;
    return Endpoint::Other;
  }
  if (r.method == "POST" && r.path == "/auth/v1/signup") return Endpoint::SignUp;
  if (r.method == "POST" && r.path == "/auth/v1/recover") return Endpoint::Recover;
  if (r.method == "GET" && r.path == "/rest/v1/usage_daily") return Endpoint::Usage;
  if (r.method == "POST" && r.path == "/functions/v1/correct") return Endpoint::Correct;
  if (r.method == "POST" && r.path == "/functions/v1/voice") {
    // With exceptions off, a malformed body parses to a discarded value that is not an object, so
    // the request counts as VoiceSpeak instead of throwing on the server thread.
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("mode", json()) == "classify") return Endpoint::VoiceClassify;
    return Endpoint::VoiceSpeak;
  }
  if (r.method == "GET" && r.path == config::UPDATE_CHECK_PATH) return Endpoint::Manifest;
  return Endpoint::Other;
}

struct Account {
  std::string id;
  std::string password;
  // Checked at sign-in only after the password has matched.
  bool confirmed = true;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // When a header is repeated, the first one wins.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

json RecordedRequest::json() const {
  // Throws when the body is not valid JSON, so a test notices a malformed request at once.
  return nlohmann::json::parse(body);
}

Reply Reply::json(const nlohmann::json& body, int status) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::status_only(int status) {
  return text("", status, "text/plain");
}

Reply Reply::stream(std::vector<std::string> lines, std::chrono::milliseconds line_delay, int status,
                    std::string content_type) {
  Reply r;
  r.status = status;
  r.lines = std::move(lines);
  r.line_delay = line_delay;
  r.content_type = std::move(content_type);
  return r;
}

// handle() keeps such a request open until release_hanging() or the destructor ends the wait.
Reply Reply::never() {
  Reply r;
  r.hang = true;
  return r;
}

// Turns each three bytes into four characters of six bits: "Man" becomes "TWFu". The unsigned
// casts keep bytes from 0x80 up from being sign-extended into the neighbouring bits.
std::string FakeBackend::base64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i instead of subtracting from the size avoids unsigned wrap-around when there are
  // fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left over fills two characters, the second padded with zero bits: "M" becomes "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over fill three characters: "Ma" becomes "TWE=".
    const unsigned v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Replaces whole runs of letters that match the table exactly, case included, and copies the rest
// unchanged: "teh cat, alot" becomes "the cat, a lot", while "tehs" stays.
std::string FakeBackend::default_correction(const std::string& text) {
  static const std::vector<std::pair<std::string, std::string>> fixes = {
      {"teh", "the"},         {"recieve", "receive"}, {"wierd", "weird"},    {"definately", "definitely"},
      {"becuase", "because"}, {"freind", "friend"},   {"untill", "until"},   {"seperate", "separate"},
      {"alot", "a lot"},      {"Teh", "The"},         {"Becuase", "Because"}};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::isalpha(static_cast<unsigned char>(text[i]))) {
      std::size_t j = i;
      while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
      std::string word = text.substr(i, j - i);
      // The loop goes on after a match, which is harmless as long as no replacement is itself
      // listed as a misspelling.
      for (const auto& [wrong, right] : fixes)
        if (word == wrong) word = right;
      out += word;
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Holds the server and the state behind its answers. Once the server runs, the state declared
// after the mutex is used only with the mutex held.
struct FakeBackend::Impl {
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request recorded, or hanging released / stopping
  bool stopping = false;
  // A counter instead of a flag: a release frees the requests that arrived before it, while later
  // ones hang until the next release.
  std::uint64_t release_generation = 0;

  std::vector<RecordedRequest> record;
  // Each queued reply is used once, in the order pushed, and goes ahead of a handler.
  std::map<Endpoint, std::deque<Reply>> queued;
  std::map<Endpoint, std::function<Reply(const RecordedRequest&)>> handlers;
  std::function<void(const RecordedRequest&)> observer;
  std::map<Endpoint, std::chrono::milliseconds> delays;

  std::map<std::string, Account> accounts;
  bool confirmation_required = false;
  // Without a value, sessions carry neither expires_in nor expires_at.
  std::optional<long long> expires_in = 3600;
  std::map<std::string, std::string> refresh_tokens;  // refresh token -> e-mail
  std::map<std::string, std::string> access_tokens;   // access token -> e-mail
  // Revoked tokens stay in access_tokens as well; being listed here overrules that.
  std::set<std::string> revoked;
  std::uint64_t next_id = 1;
  json usage_rows = json::array();
  std::function<std::string(const std::string&)> corrector = &FakeBackend::default_correction;
  std::vector<std::string> voice_pieces = {"Your text ", "reads well, ", "with two small ",
                                           "spelling slips."};
  std::string voice_pcm = std::string(4800, '\0');  // 0.1 s of silence at 24000 Hz, 16-bit mono
  std::chrono::milliseconds voice_line_delay{20};
  std::string classify_answer = "CONTINUE";
  // When set, it takes the place of classify_answer.
  std::function<std::string(const json&)> classifier;
  json manifest;

  // Waits for the given time, or until the fake stops. False when it stopped.
  bool wait(std::chrono::milliseconds d) {
    // The predicate matters because the same condition variable is notified for every recorded
    // request, which must not cut a delay short. The mutex is free during the wait.
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }

  // Needs the mutex held. It registers both tokens, so the session works at once. Accounts draw on
  // the same counter: the default account takes user-1, so a session issued straight after
  // construction gets fake-access-2 and fake-refresh-2.
  json session_for(const std::string& email) {
    const std::string n = std::to_string(next_id++);
    const std::string access = "fake-access-" + n;
    const std::string refresh = "fake-refresh-" + n;
    access_tokens[access] = email;
    refresh_tokens[refresh] = email;
    json s = json::object();
    s["access_token"] = access;
    s["token_type"] = "bearer";
    if (expires_in) {
      s["expires_in"] = *expires_in;
      s["expires_at"] = static_cast<long long>(std::time(nullptr)) + *expires_in;
    }
    s["refresh_token"] = refresh;
    // A session can be issued for an e-mail without an account; its user id then comes from the
    // session number.
    s["user"] = {{"id", accounts.count(email) ? accounts[email].id : "user-" + n}, {"email", email}};
    return s;
  }

  // Default behaviour; called with the mutex held.
  Reply answer(const RecordedRequest& r) {
    const auto is_auth = r.endpoint == Endpoint::SignIn || r.endpoint == Endpoint::SignUp ||
                         r.endpoint == Endpoint::Recover || r.endpoint == Endpoint::Refresh;
    // A missing header is an empty optional, which differs from any string, so a request without
    // the key is refused like one with a wrong key.
    if ((is_auth || r.endpoint == Endpoint::Usage) && r.header("apikey") != std::string(kAnonKey))
      return Reply::json({{"message", "Invalid API key"}}, 401);
    if (r.endpoint == Endpoint::Usage || r.endpoint == Endpoint::Correct ||
        r.endpoint == Endpoint::VoiceSpeak || r.endpoint == Endpoint::VoiceClassify) {
      const std::string auth = r.header("Authorization").value_or("");
      // 7 is the length of "Bearer ". An absent header or another scheme leaves an empty token,
      // which is looked up like any other.
      const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
      if (!access_tokens.count(token) || revoked.count(token))
        return Reply::json({{"msg", "Invalid JWT"}}, 401);
    }
    const json body = json::parse(r.body, nullptr, false);
    // Absent, non-string and unparsable input all read as an empty string, so the cases below need
    // no checks of their own.
    auto field = [&](const char* name) -> std::string {
      if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return "";
      return body[name].get<std::string>();
    };
    switch (r.endpoint) {
      case Endpoint::SignIn: {
        const std::string email = field("email");
        auto it = accounts.find(email);
        // An unknown e-mail and a wrong password get the same answer.
        if (it == accounts.end() || it->second.password != field("password"))
          return Reply::json({{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}},
                             400);
        if (!it->second.confirmed)
          return Reply::json({{"error", "invalid_grant"}, {"error_description", "Email not confirmed"}}, 400);
        return Reply::json(session_for(email));
      }
      case Endpoint::SignUp: {
        const std::string email = field("email");
        const std::string password = field("password");
        if (email.find('@') == std::string::npos)
          return Reply::json({{"code", 400}, {"msg", "Unable to validate email address: invalid format"}},
                             400);
        if (password.size() < 6)
          return Reply::json({{"code", 422}, {"msg", "Password should be at least 6 characters."}}, 422);
        if (accounts.count(email))
          return Reply::json({{"code", 422}, {"msg", "User already registered"}}, 422);
        // The account is stored before the reply is chosen, so a sign-up awaiting confirmation
        // already counts as registered, and confirm() can find it.
        accounts[email] = Account{"user-" + std::to_string(next_id++), password, !confirmation_required};
        // No session here: the client gets the user's id only and has to sign in after
        // confirmation.
        if (confirmation_required)
          return Reply::json({{"id", accounts[email].id}, {"email", email}, {"confirmation_sent_at", "now"}});
        return Reply::json(session_for(email));
      }
      case Endpoint::Recover:
        // Only an empty address is refused; whether an account exists does not show in the answer.
        if (field("email").empty())
          return Reply::json({{"code", 422}, {"msg", "Email address is required"}}, 422);
        return Reply::text("{}", 200, "application/json");
      case Endpoint::Refresh: {
        auto it = refresh_tokens.find(field("refresh_token"));
        if (it == refresh_tokens.end())
          return Reply::json({{"error", "invalid_grant"},
                              {"error_description", "Invalid Refresh Token: Refresh Token Not Found"}},
                             400);
        // The e-mail is copied because the erase ends the iterator's entry. A refresh token thus
        // works once, and the new session brings its successor. Earlier access tokens stay valid.
        const std::string email = it->second;
        refresh_tokens.erase(it);
        return Reply::json(session_for(email));
      }
      case Endpoint::Usage:
        return Reply::json(usage_rows);
      case Endpoint::Correct:
        // An empty string passes this check and goes to the corrector.
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
          return Reply::json({{"error", "text is required"}}, 400);
        return Reply::json({{"corrected", corrector(body["text"].get<std::string>())}});
      case Endpoint::VoiceClassify:
        return Reply::json({{"answer", classifier ? classifier(body) : classify_answer}});
      case Endpoint::VoiceSpeak: {
        std::vector<std::string> lines;
        // At least one chunk, so that audio is sent even without transcript pieces and the
        // division below never meets zero.
        const std::size_t n = std::max<std::size_t>(voice_pieces.size(), 1);
        // The rounding is upwards so that n chunks hold all samples: 4800 bytes in 4 pieces are
        // 2400 samples, 600 a chunk, 1200 bytes. With 10 bytes in 4 pieces, per is 4 and the
        // chunks take 4, 4, 2 and 0 bytes.
        const std::size_t per = (voice_pcm.size() / 2 + n - 1) / n * 2;  // whole samples per chunk
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t from = std::min(voice_pcm.size(), i * per);
          const std::size_t to = std::min(voice_pcm.size(), from + per);
          json audio = json::object();
          // A chunk past the end of the audio has no data field and carries its transcript alone.
          if (to > from) audio["data"] = base64(std::string_view(voice_pcm).substr(from, to - from));
          if (i < voice_pieces.size()) audio["transcript"] = voice_pieces[i];
          json chunk = {{"choices", json::array({{{"index", 0}, {"delta", {{"audio", audio}}}}})}};
          lines.push_back("data: " + chunk.dump());
          // Sent as a blank line, which ends one server-sent event.
          lines.push_back("");
        }
        lines.push_back("data: [DONE]");
        lines.push_back("");
        // The delay falls between lines, blank ones included: four pieces make ten lines, so at 20
        // ms the nine gaps take about 180 ms.
        return Reply::stream(std::move(lines), voice_line_delay);
      }
      case Endpoint::Manifest:
        return Reply::json(manifest);
      case Endpoint::Other:
        break;
    }
    return Reply::json({{"message", "not found"}}, 404);
  }

  // Runs on a server thread. The reply is chosen under the mutex; observer, handler, delays and
  // sending come after it is released, so other requests and the test can go on meanwhile.
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // The path comes without the query, so the query is cut from the raw target and stays
    // undecoded.
    if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    // The library adds these four entries itself; the client did not send them.
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        r.headers.emplace_back(k, v);
    r.body = req.body;
    r.endpoint = classify(r);

    Reply reply;
    std::chrono::milliseconds extra_delay{0};
    std::function<Reply(const RecordedRequest&)> handler;
    std::function<void(const RecordedRequest&)> obs;
    std::uint64_t generation = 0;  // a release after the request arrived ends its hang
    {
      std::lock_guard lock(mutex);
      // Read in the same locked step that records the request. A test that sees the request and
      // releases it at once therefore frees it even if the wait below has not begun.
      generation = release_generation;
      record.push_back(r);
      obs = observer;
      auto& q = queued[r.endpoint];
      if (!q.empty()) {
        reply = std::move(q.front());
        q.pop_front();
      } else {
        // The handler is only copied here and called after unlocking, so it may use the backend's
        // methods. answer() needs the lock and runs now.
        if (auto h = handlers.find(r.endpoint); h != handlers.end())
          handler = h->second;
        else
          reply = answer(r);
        // Delays set for an endpoint apply to handler and default replies; a queued reply keeps
        // its own.
        if (auto d = delays.find(r.endpoint); d != delays.end()) extra_delay = d->second;
      }
    }
    // Notified before the callbacks, so wait_for() can return while a handler still blocks.
    changed.notify_all();
    if (obs) obs(r);
    if (handler) reply = handler(r);
    // Replaces a delay that the handler put in its reply.
    if (extra_delay.count() > 0) reply.delay = extra_delay;

    if (reply.hang) {
      std::unique_lock lock(mutex);
      // Stopping also ends the wait; otherwise the destructor would wait for this thread forever.
      changed.wait(lock, [&] { return stopping || release_generation != generation; });
      res.status = 503;
      res.set_content("{\"message\":\"released\"}", "application/json");
      return;
    }
    if (reply.delay.count() > 0 && !wait(reply.delay)) return;

    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // Lines take precedence: when there are some, the body is ignored.
    if (!reply.lines.empty()) {
      // Shared ownership, because the provider runs after handle() has returned and the library
      // stores it as a copyable function.
      auto lines = std::make_shared<std::vector<std::string>>(std::move(reply.lines));
      const auto delay = reply.line_delay;
      const auto cut = reply.cut;
      const bool raw = reply.raw_pieces;
      res.set_chunked_content_provider(reply.content_type,
                                       [this, lines, delay, cut, raw](std::size_t, httplib::DataSink& sink) {
                                         for (std::size_t i = 0; i < lines->size(); ++i) {
                                           if (cut && i >= *cut) return false;
                                           // The first line goes out without a delay. A false wait
                                           // means the fake is stopping.
                                           if (i > 0 && delay.count() > 0 && !wait(delay)) return false;
                                           const std::string line = (*lines)[i] + (raw ? "" : "\n");
                                           if (!sink.write(line.data(), line.size())) return false;
                                         }
                                         // Writes the closing chunk that marks a complete
                                         // response.
                                         sink.done();
                                         return true;
                                       });
    } else if (reply.cut) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // Here the cut counts bytes; one beyond the body keeps all of it.
      const std::size_t keep = std::min(*reply.cut, body->size());
      // The full size is announced although only keep bytes follow: a 10-byte body cut at 4
      // promises 10, sends 4 and then fails, as when a connection drops midway.
      res.set_content_provider(body->size(), reply.content_type,
                               [body, keep](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= keep) return false;
                                 return sink.write(body->data() + offset, std::min(length, keep - offset));
                               });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  }
};

// Returns only once the server is running, so a test can send requests at once. Port 0 picks any
// free port; another number is taken as given, and a failure to bind throws.
FakeBackend::FakeBackend(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  add_account(kEmail, kPassword);
  // Offers the program's own version, so by default there is no newer one.
  impl_->manifest = {{"version", config::APP_VERSION},
                     {"url", "https://example.invalid/download/Wrenfold-1.4.0.exe"},
                     {"notes", ""}};
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // One pattern takes every path, so that requests to unknown paths are recorded too and get their
  // 404 from answer().
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  // An idle kept-alive connection occupies a server thread; a short limit lets the server stop
  // soon.
  impl_->server.set_keep_alive_timeout(1);
  // Streamed lines are small and should leave one by one instead of being gathered into larger
  // packets.
  impl_->server.set_tcp_nodelay(true);
  impl_->server.set_read_timeout(std::chrono::seconds(5));
  int bound = -1;
  if (port == 0)
    bound = impl_->server.bind_to_any_port("127.0.0.1");
  else if (impl_->server.bind_to_port("127.0.0.1", port))
    bound = port;
  if (bound <= 0)
    throw std::runtime_error("fake backend: cannot listen on 127.0.0.1:" + std::to_string(port));
  port_ = static_cast<std::uint16_t>(bound);
  // The socket is already bound, so the thread only has to accept connections. The wait that
  // follows keeps a quick destructor from calling stop() before the loop has started.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: stopping is set under the mutex so that no waiter misses it, the notification
// frees hanging and delayed requests, and only then can the server's thread finish and be joined.
FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeBackend::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}
std::string FakeBackend::manifest_url() const {
  return url() + config::UPDATE_CHECK_PATH;
}

// Changes the configuration and the HTTP client of the whole process and leaves them so. Starting
// from the current values keeps the other settings as they were.
void FakeBackend::install() const {
  config::Values v = config::values();
  v.SUPABASE_URL = url();
  v.SUPABASE_ANON_KEY = kAnonKey;
  v.WRENFOLD_API_BASE = url() + "/functions/v1";
  v.UPDATE_CHECK_URL = manifest_url();
  config::replace(v);
  platform::services().http = std::make_shared<platform::linux_os::CurlHttpClient>();
}

// Uses the program's own sign-in code with the default account, so install() has to come first.
std::string FakeBackend::sign_in() const {
  const json answer = auth::sign_in(kEmail, kPassword);
  return answer.at("access_token").get<std::string>();
}

void FakeBackend::push(Endpoint e, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[e].push_back(std::move(reply));
}

void FakeBackend::set_handler(Endpoint e, std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[e] = std::move(handler);
}

// Later requests to the endpoint get the default answer again.
void FakeBackend::clear_handler(Endpoint e) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers.erase(e);
}

// Zero switches the extra delay off, leaving the reply's own.
void FakeBackend::set_delay(Endpoint e, std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mutex);
  impl_->delays[e] = d;
}

void FakeBackend::release_hanging() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->release_generation;
  }
  impl_->changed.notify_all();
}

// An e-mail that already exists gets the new password and a new id, while tokens issued for it
// stay valid.
void FakeBackend::add_account(const std::string& email, const std::string& password, bool confirmed) {
  std::lock_guard lock(impl_->mutex);
  impl_->accounts[email] = Account{"user-" + std::to_string(impl_->next_id++), password, confirmed};
}

void FakeBackend::require_confirmation(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->confirmation_required = on;
}

// An unknown e-mail is ignored.
void FakeBackend::confirm(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->accounts.find(email); it != impl_->accounts.end()) it->second.confirmed = true;
}

void FakeBackend::set_expires_in(std::optional<long long> seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->expires_in = seconds;
}

// Creates a working session without a request, so nothing is recorded.
json FakeBackend::issue_session(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  return impl_->session_for(email);
}

// Ties the token to the default account and lifts an earlier revocation.
void FakeBackend::accept_token(const std::string& access_token) {
  std::lock_guard lock(impl_->mutex);
  impl_->access_tokens[access_token] = kEmail;
  impl_->revoked.erase(access_token);
}

// Covers the access tokens known now; later ones work. Refresh tokens are untouched, so a client
// can still recover by refreshing.
void FakeBackend::revoke_access_tokens() {
  std::lock_guard lock(impl_->mutex);
  for (const auto& [token, email] : impl_->access_tokens) impl_->revoked.insert(token);
}

void FakeBackend::set_usage_rows(json rows) {
  std::lock_guard lock(impl_->mutex);
  impl_->usage_rows = std::move(rows);
}

// answer() calls this function with the mutex held, so it must not call methods of this backend
// that lock it.
void FakeBackend::set_corrector(std::function<std::string(const std::string&)> corrector) {
  std::lock_guard lock(impl_->mutex);
  impl_->corrector = std::move(corrector);
}

void FakeBackend::set_voice_answer(std::vector<std::string> transcript_pieces, std::string pcm) {
  std::lock_guard lock(impl_->mutex);
  impl_->voice_pieces = std::move(transcript_pieces);
  impl_->voice_pcm = std::move(pcm);
}

void FakeBackend::set_voice_line_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mutex);
  impl_->voice_line_delay = d;
}

void FakeBackend::set_classify_answer(std::string answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->classify_answer = std::move(answer);
}

// Like the corrector, it runs under the mutex and must not call back into the backend.
void FakeBackend::set_classifier(std::function<std::string(const json&)> classifier) {
  std::lock_guard lock(impl_->mutex);
  impl_->classifier = std::move(classifier);
}

void FakeBackend::set_manifest(json manifest) {
  std::lock_guard lock(impl_->mutex);
  impl_->manifest = std::move(manifest);
}

namespace {

Reply reply_from_json(const json& j) {
  Reply r;
  r.status = j.value("status", 200);
  // "json" wins over "body" when both are given.
  if (j.contains("json")) {
    r.body = j["json"].dump();
  } else if (j.contains("body")) {
    r.body = j["body"].get<std::string>();
    r.content_type = j.value("content_type", std::string("text/plain"));
  }
  // Applies to every form of reply and overrides the text/plain that a "body" gets by default.
  if (j.contains("content_type")) r.content_type = j["content_type"].get<std::string>();
  if (j.contains("lines")) r.lines = j["lines"].get<std::vector<std::string>>();
  r.line_delay = std::chrono::milliseconds(j.value("line_delay_ms", 0));
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  if (j.contains("cut_after")) r.cut = j["cut_after"].get<std::size_t>();
  r.hang = j.value("hang", false);
  if (j.contains("headers"))
    for (const auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
  return r;
}

}  // namespace

// Absent keys leave their settings alone. The setters lock one by one, so the mutex must not be
// held around them. An error throws midway, with the settings before it already applied.
void FakeBackend::apply_scenario(const json& s) {
  if (!s.is_object()) throw std::runtime_error("scenario: not a JSON object");
  for (const auto& a : s.value("accounts", json::array()))
    add_account(a.at("email").get<std::string>(), a.at("password").get<std::string>(),
                a.value("confirmed", true));
  if (s.contains("require_confirmation")) require_confirmation(s["require_confirmation"].get<bool>());
  // Null and absent differ: null drops the expiry from sessions, absent keeps the current setting.
  if (s.contains("expires_in"))
    set_expires_in(s["expires_in"].is_null() ? std::nullopt
                                             : std::optional<long long>(s["expires_in"].get<long long>()));
  if (s.contains("usage_rows")) set_usage_rows(s["usage_rows"]);
  if (s.contains("manifest")) set_manifest(s["manifest"]);
  if (s.contains("classify_answer")) set_classify_answer(s["classify_answer"].get<std::string>());
  if (s.contains("accept_tokens"))
    for (const auto& t : s["accept_tokens"]) accept_token(t.get<std::string>());
  if (s.contains("corrections")) {
    auto table = s["corrections"].get<std::map<std::string, std::string>>();
    // The table is copied into the function, which outlives this call. It is matched against the
    // whole text, and a text not listed gets the word-by-word default.
    set_corrector([table](const std::string& text) {
      if (auto it = table.find(text); it != table.end()) return it->second;
      return default_correction(text);
    });
  }
  if (s.contains("voice")) {
    const json& v = s["voice"];
    std::lock_guard lock(impl_->mutex);
    if (v.contains("transcript")) impl_->voice_pieces = v["transcript"].get<std::vector<std::string>>();
    // Gives silence of that length: 48000 bytes are one second at 24000 Hz, 16-bit mono.
    if (v.contains("pcm_bytes")) impl_->voice_pcm = std::string(v["pcm_bytes"].get<std::size_t>(), '\0');
    if (v.contains("line_delay_ms"))
      impl_->voice_line_delay = std::chrono::milliseconds(v["line_delay_ms"].get<int>());
  }
  if (s.contains("replies")) {
    for (const auto& [name, list] : s["replies"].items()) {
      const auto e = endpoint_from_name(name);
      if (!e) throw std::runtime_error("scenario: unknown endpoint \"" + name + "\"");
      for (const auto& r : list) push(*e, reply_from_json(r));
    }
  }
}

// Returns a copy, as server threads may go on recording while the test reads.
std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->record;
}

std::vector<RecordedRequest> FakeBackend::requests(Endpoint e) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->record)
    if (r.endpoint == e) out.push_back(r);
  return out;
}

std::size_t FakeBackend::count(Endpoint e) const {
  return requests(e).size();
}

RecordedRequest FakeBackend::last(Endpoint e) const {
  auto all = requests(e);
  // Throwing with the endpoint's name makes a missing request readable in the test's output.
  if (all.empty()) throw std::runtime_error("fake backend: no " + to_string(e) + " request was made");
  return all.back();
}

// Counts the requests since the last clear_requests(), including those before the call, so it
// returns at once when n have already come.
bool FakeBackend::wait_for(Endpoint e, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(impl_->record.begin(), impl_->record.end(),
                             [&](const RecordedRequest& r) { return r.endpoint == e; })) >= n;
  });
}

// Counts start again from zero; queued replies, accounts and tokens stay.
void FakeBackend::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->record.clear();
}

// Runs on the server's thread without the mutex, after recording and before the handler and the
// reply.
void FakeBackend::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

}  // namespace wf::test
