#include "server.h"
#include "support/html.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "corrector.h"
#include "guarded_http.h"
#include "platform/files.h"
#include "platform/listen_socket.h"
#include "platform/local_time.h"
#include "sign_in_guard.h"
#include "speech.h"
#include "store.h"
#include "support/log.h"
#include "voice_reply.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace wf::local_backend {
namespace {

constexpr std::int64_t kRefreshTtl = 30LL * 24 * 3600;
constexpr std::int64_t kConfirmTtl = 24LL * 3600;
constexpr std::int64_t kRecoveryTtl = 3600;
// The sign-in window asks for at least this many characters; sign-up and reset use the same rule.
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 1024;
// JSON nested deeper than this is refused before it is parsed.
constexpr int kMaxJsonDepth = 32;
constexpr int kSpeechRate = 24000;
constexpr std::size_t kAudioPieceSamples = 6000;  // a quarter of a second
constexpr int kTokensPerRecording = 50;
constexpr std::size_t kWorkers = 128;
// Connections waiting to be accepted: a burst of clients at once is queued, not reset.
constexpr int kBacklog = 512;
// Password hashes take 64 MiB each: this many run at once, this many more wait for a turn, for at
// most this long; the rest are refused with 429.
constexpr std::size_t kHashesAtOnce = 4;
constexpr std::size_t kHashesWaiting = 32;
constexpr std::chrono::milliseconds kHashPatience{10000};
// Failed sign-ins cost nothing at first; after that each one doubles the wait before the next try,
// up to a minute: per account after 5, per client address (many accounts tried from one place)
// after 20.
constexpr int kFreeFailuresPerAccount = 5;
constexpr int kFreeFailuresPerAddress = 20;
constexpr std::chrono::seconds kLongestSignInWait{60};

ConnectionLimits connection_limits(const Options& o) {
  ConnectionLimits l;
  l.max_body = o.max_body;
  return l;
}

void log_line(const std::string& message) {
  wf::support::log::line("[local-backend] " + message);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string iso_time(std::int64_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t)};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{at - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

// ---------------------------------------------------------------- tokens and passwords

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

std::string token_hash(const std::string& token) {
  unsigned char h[32];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

std::string hash_password(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool password_matches(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string base64(const std::uint8_t* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \r\n\t", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string html_page(const std::string& title, const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + support::html::escape(title) +
         "</title><style>body{font-family:sans-serif;max-width:28em;margin:4em auto;line-height:1.5}"
         "input{display:block;margin:.5em 0;padding:.4em;width:100%}</style></head><body><h1>" +
         support::html::escape(title) + "</h1>" + body + "</body></html>";
}

std::string normalised_email(std::string e) {
  auto first = e.find_first_not_of(" \t\r\n");
  auto last = e.find_last_not_of(" \t\r\n");
  e = first == std::string::npos ? std::string() : e.substr(first, last - first + 1);
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

bool valid_email(const std::string& e) {
  auto at = e.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != std::string::npos)
    return false;
  if (e.size() > 254) return false;
  for (unsigned char c : e)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// ---------------------------------------------------------------- answers

// The deepest nesting of arrays and objects in a JSON text, found without parsing it (brackets inside
// strings do not count).
int json_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Text taken from a request may be malformed UTF-8: it is answered with replacement characters.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Refusals of the authentication service: the client reads error_description, msg or message.
void auth_refusal(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  send_json(res, status, {{"code", status}, {"error_code", code}, {"msg", message}});
}

void grant_refusal(httplib::Response& res, const std::string& error, const std::string& description) {
  send_json(res, 400, {{"error", error}, {"error_description", description}});
}

void function_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, {{"code", status}, {"error", message}, {"message", message}});
}

// The request body as a JSON object; answers 400 and gives nothing when it is not one.
std::optional<json> json_body(const httplib::Request& req, httplib::Response& res,
                              void (*refuse)(httplib::Response&, const std::string&)) {
  if (json_depth(req.body) > kMaxJsonDepth) {
    refuse(res, "The request body is nested more than " + std::to_string(kMaxJsonDepth) + " levels deep.");
    return std::nullopt;
  }
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    refuse(res, "The request body is not valid JSON.");
    return std::nullopt;
  }
  if (!body.is_object()) {
    refuse(res, "The request body must be a JSON object.");
    return std::nullopt;
  }
  return body;
}

void refuse_auth_body(httplib::Response& res, const std::string& m) {
  auth_refusal(res, 400, "bad_json", m);
}
void refuse_function_body(httplib::Response& res, const std::string& m) {
  function_error(res, 400, m);
}

std::optional<std::string> string_member(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() < 7) return std::nullopt;
  std::string scheme = h.substr(0, 7);
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "bearer ") return std::nullopt;
  std::string t = h.substr(7);
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  if (t.empty()) return std::nullopt;
  return t;
}

std::int64_t estimate_tokens(std::size_t text_bytes) {
  return static_cast<std::int64_t>((text_bytes + 3) / 4);
}

// Text bytes and recordings of a conversation, for the token estimate.
std::int64_t conversation_tokens(const json& messages) {
  std::size_t bytes = 0;
  std::int64_t recordings = 0;
  for (const auto& m : messages) {
    if (!m.is_object() || !m.contains("content")) continue;
    const json& c = m["content"];
    if (c.is_string()) bytes += c.get_ref<const std::string&>().size();
    if (c.is_array())
      for (const auto& item : c) {
        if (!item.is_object()) continue;
        if (item.value("type", "") == "input_audio") ++recordings;
        if (item.contains("text") && item["text"].is_string())
          bytes += item["text"].get_ref<const std::string&>().size();
      }
  }
  return estimate_tokens(bytes) + recordings * kTokensPerRecording;
}

// The shape of a conversation: an array of objects with a role and a string or list content.
std::optional<std::string> conversation_problem(const json& body) {
  auto it = body.find("messages");
  if (it == body.end()) return "The member \"messages\" is missing.";
  if (!it->is_array() || it->empty()) return "\"messages\" must be a non-empty array.";
  for (const auto& m : *it) {
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !m.contains("content"))
      return "Every message needs a \"role\" and a \"content\".";
    const json& c = m["content"];
    if (!c.is_string() && !c.is_array()) return "A message's content must be a string or a list of items.";
    if (c.is_array())
      for (const auto& item : c)
        if (!item.is_object() || !item.contains("type") || !item["type"].is_string())
          return "Every content item needs a \"type\".";
  }
  return std::nullopt;
}

std::string chunk_line(const json& delta) {
  json chunk = {{"object", "chat.completion.chunk"},
                {"choices", json::array({{{"index", 0}, {"delta", delta}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

}  // namespace

std::int64_t plan_limit(const std::string& plan) {
  return plan == "premium" ? 40000 : 10000;
}

std::string today() {
  const std::tm tm = platform::local_time(std::time(nullptr));
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

struct LocalBackend::Impl {
  Options options;
  std::unique_ptr<Store> store;
  std::unique_ptr<Corrector> corrector;
  GuardedServer http;
  HashGate hash_gate{kHashesAtOnce, kHashesWaiting};
  FailureThrottle account_failures{kFreeFailuresPerAccount, kLongestSignInWait};
  FailureThrottle address_failures{kFreeFailuresPerAddress, kLongestSignInWait};
  int port = 0;
  std::thread thread;
  std::mutex outbox_mutex;
  std::atomic<std::int64_t> last_purge{0};
  std::string dummy_hash;  // checked against for unknown addresses
  // The session each refresh token gave, by the token's hash, while that token may be used again.
  struct IssuedSession {
    json session;
    std::int64_t until = 0;
  };
  std::mutex refresh_mutex;
  std::map<std::string, IssuedSession> issued;

  explicit Impl(Options o) : options(std::move(o)), http(connection_limits(options)) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    if (options.data_dir.empty()) options.data_dir = default_data_dir();
    // A folder made here is the owner's only; one given that already exists keeps its permissions.
    platform::create_owner_folder(options.data_dir);
    fs::create_directories(options.data_dir / "storage");
    store = std::make_unique<Store>(options.data_dir / "backend.sqlite3");
    corrector = std::make_unique<Corrector>(LexiconPaths{options.word_lists, options.language_model});
    dummy_hash = hash_password(random_token());
    routes();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Mail is not sent: messages go to outbox.txt in the data folder (owner-only), and the log says so.
  void send_mail(const std::string& to, const std::string& subject, const std::string& link) {
    std::lock_guard lock(outbox_mutex);
    const fs::path p = options.data_dir / "outbox.txt";
    std::string mail =
        "To: " + to + "\nDate: " + iso_time(now_seconds()) + "\nSubject: " + subject + "\n\n" + link + "\n\n";
    // Created owner-only; an older file with wider rights is narrowed.
    platform::append_file(p, mail, platform::FileAccess::owner_only);
    log_line("Mail \"" + subject + "\" for " + to + " written to " + utf8(p));
  }

  json session_for(const User& u) {
    std::int64_t now = now_seconds();
    if (now - last_purge.exchange(now) > 3600) store->purge_expired_tokens(now);
    std::string access = random_token(), refresh = random_token();
    // Expiry is kept in whole seconds; counting from the next one keeps a token valid for at least
    // its promised lifetime however late in the current second it was issued.
    store->add_token(TokenKind::access, token_hash(access), u.id, now + 1 + options.token_ttl);
    store->add_token(TokenKind::refresh, token_hash(refresh), u.id, now + 1 + kRefreshTtl);
    return {{"access_token", access},          {"token_type", "bearer"},
            {"expires_in", options.token_ttl}, {"expires_at", now + options.token_ttl},
            {"refresh_token", refresh},        {"user", user_json(u)}};
  }

  static json user_json(const User& u) {
    json j = {{"id", std::to_string(u.id)},
              {"aud", "authenticated"},
              {"role", "authenticated"},
              {"email", u.email},
              {"created_at", iso_time(u.created_at)}};
    j["email_confirmed_at"] = u.confirmed ? json(iso_time(u.created_at)) : json(nullptr);
    return j;
  }

  std::optional<User> bearer_user(const httplib::Request& req) {
    auto t = bearer_token(req);
    if (!t) return std::nullopt;
    auto id = store->token_user(TokenKind::access, token_hash(*t), now_seconds());
    if (!id) return std::nullopt;
    return store->find_user(*id);
  }

  // ------------------------------------------------------------ authentication

  void token(const httplib::Request& req, httplib::Response& res) {
    std::string grant = req.get_param_value("grant_type");
    auto body = json_body(req, res, refuse_auth_body);
    if (!body) return;
    if (grant == "password") {
      auto email = string_member(*body, "email");
      auto password = string_member(*body, "password");
      if (!email || !password || email->empty() || password->empty())
        return grant_refusal(res, "invalid_request", "Email and password are required.");
      const std::string e = normalised_email(*email);
      const std::string address = "address " + req.remote_addr, account = "account " + e;
      const auto now = FailureThrottle::Clock::now();
      auto wait = account_failures.wait(account, now);
      if (auto w = address_failures.wait(address, now); w && (!wait || *w > *wait)) wait = w;
      if (wait)
        return too_many(
            res, "Too many failed sign-ins. Try again in " + std::to_string(wait->count()) + " seconds.",
            *wait);
      auto u = store->find_user(e);
      auto turn = hash_gate.enter(kHashPatience);
      if (!turn)
        return too_many(res, "Too many sign-ins at once. Try again in a moment.", std::chrono::seconds(1));
      // An unknown address costs a hash check too, so the answer's timing does not tell which exist.
      const bool matches = password_matches(u ? u->password_hash : dummy_hash, *password);
      if (!u || !matches) {
        account_failures.failed(account, FailureThrottle::Clock::now());
        address_failures.failed(address, FailureThrottle::Clock::now());
        return grant_refusal(res, "invalid_grant", "Invalid login credentials");
      }
      account_failures.succeeded(account);
      address_failures.succeeded(address);
      if (!u->confirmed) return grant_refusal(res, "invalid_grant", "Email not confirmed");
      log_line("Signed in " + u->email);
      return send_json(res, 200, session_for(*u));
    }
    if (grant == "refresh_token") {
      auto refresh = string_member(*body, "refresh_token");
      if (!refresh || refresh->empty())
        return grant_refusal(res, "invalid_request", "A refresh token is required.");
      // A refresh token is spent by its first use; a repeat within a few seconds gets the session that
      // the first use gave, since the client may never have received that answer. It never makes a
      // second session: whoever copied the token gets nothing the owner does not already have.
      const std::string h = token_hash(*refresh);
      std::lock_guard lock(refresh_mutex);
      const std::int64_t now = now_seconds();
      std::erase_if(issued, [&](const auto& entry) { return entry.second.until < now; });
      auto use = store->use_refresh_token(h, now, options.refresh_reuse);
      if (!use) return grant_refusal(res, "invalid_grant", "Invalid Refresh Token: Refresh Token Not Found");
      if (!use->first) {
        auto it = issued.find(h);
        if (it == issued.end())
          return grant_refusal(res, "invalid_grant", "Invalid Refresh Token: Already Used");
        return send_json(res, 200, it->second.session);
      }
      auto u = store->find_user(use->user);
      if (!u) return grant_refusal(res, "invalid_grant", "Invalid Refresh Token: Refresh Token Not Found");
      json session = session_for(*u);
      issued[h] = IssuedSession{session, now + options.refresh_reuse};
      return send_json(res, 200, session);
    }
    grant_refusal(res, "unsupported_grant_type", "grant_type must be password or refresh_token.");
  }

  // 429 with the seconds to wait, in the shape of the authentication service's refusals.
  static void too_many(httplib::Response& res, const std::string& message, std::chrono::seconds wait) {
    res.set_header("Retry-After", std::to_string(wait.count()));
    auth_refusal(res, 429, "over_request_rate_limit", message);
  }

  void signup(const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res, refuse_auth_body);
    if (!body) return;
    auto email = string_member(*body, "email");
    auto password = string_member(*body, "password");
    if (!email || !password)
      return auth_refusal(res, 400, "validation_failed", "Email and password are required.");
    std::string e = normalised_email(*email);
    if (!valid_email(e))
      return auth_refusal(res, 400, "validation_failed", "Unable to validate email address: invalid format");
    if (password->size() < kMinPassword)
      return auth_refusal(res, 422, "weak_password",
                          "Password should be at least " + std::to_string(kMinPassword) + " characters.");
    if (password->size() > kMaxPassword)
      return auth_refusal(res, 422, "weak_password", "Password is too long.");
    auto turn = hash_gate.enter(kHashPatience);
    if (!turn)
      return too_many(res, "Too many sign-ups at once. Try again in a moment.", std::chrono::seconds(1));
    User u;
    try {
      u = store->create_user(e, hash_password(*password), !options.confirm_email);
    } catch (const DuplicateUser&) {
      return auth_refusal(res, 422, "user_already_exists", "User already registered");
    }
    log_line("Signed up " + e);
    if (!options.confirm_email) return send_json(res, 200, session_for(u));
    std::string t = random_token();
    store->add_token(TokenKind::confirm, token_hash(t), u.id, now_seconds() + kConfirmTtl);
    send_mail(e, "Confirm your e-mail address", base_url() + "/auth/v1/verify?type=signup&token=" + t);
    json answer = user_json(u);
    answer["confirmation_sent_at"] = iso_time(now_seconds());
    send_json(res, 200, answer);
  }

  void recover(const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res, refuse_auth_body);
    if (!body) return;
    auto email = string_member(*body, "email");
    if (!email || email->empty())
      return auth_refusal(res, 400, "validation_failed", "An e-mail address is required.");
    std::string e = normalised_email(*email);
    if (!valid_email(e))
      return auth_refusal(res, 400, "validation_failed", "Unable to validate email address: invalid format");
    // The answer is the same whether or not the account exists.
    if (auto u = store->find_user(e)) {
      std::string t = random_token();
      store->add_token(TokenKind::recovery, token_hash(t), u->id, now_seconds() + kRecoveryTtl);
      send_mail(e, "Reset your password", base_url() + "/auth/v1/verify?type=recovery&token=" + t);
    }
    send_json(res, 200, json::object());
  }

  // The links of the mails, opened in a browser (no apikey).
  void verify_page(const httplib::Request& req, httplib::Response& res) {
    std::string type = req.get_param_value("type"), t = req.get_param_value("token");
    auto page = [&res](int status, const std::string& title, const std::string& body) {
      res.status = status;
      res.set_content(html_page(title, body), "text/html; charset=utf-8");
    };
    if (type == "signup") {
      std::string h = token_hash(t);
      auto id = store->token_user(TokenKind::confirm, h, now_seconds());
      if (!id || !store->take_token(TokenKind::confirm, h))
        return page(400, "Link expired", "<p>This confirmation link is not valid any more.</p>");
      store->confirm_user(*id);
      return page(200, "E-mail confirmed",
                  "<p>Your e-mail address is confirmed. You can sign in to Wrenfold now.</p>");
    }
    if (type == "recovery") {
      if (!store->token_user(TokenKind::recovery, token_hash(t), now_seconds()))
        return page(400, "Link expired", "<p>This reset link is not valid any more.</p>");
      return page(200, "Choose a new password", reset_form(t, ""));
    }
    page(400, "Unknown link", "<p>This link is not one of ours.</p>");
  }

  void verify_submit(const httplib::Request& req, httplib::Response& res) {
    auto page = [&res](int status, const std::string& title, const std::string& body) {
      res.status = status;
      res.set_content(html_page(title, body), "text/html; charset=utf-8");
    };
    std::string t = req.get_param_value("token"), password = req.get_param_value("password");
    std::string h = token_hash(t);
    auto id = store->token_user(TokenKind::recovery, h, now_seconds());
    if (!id) return page(400, "Link expired", "<p>This reset link is not valid any more.</p>");
    // A refused password leaves the link usable: the form comes back with the reason.
    if (password.size() < kMinPassword || password.size() > kMaxPassword)
      return page(400, "Choose a new password",
                  reset_form(t, "The password should be " + std::to_string(kMinPassword) + " to " +
                                    std::to_string(kMaxPassword) + " characters long."));
    auto turn = hash_gate.enter(kHashPatience);
    if (!turn) {
      res.set_header("Retry-After", "1");
      return page(429, "Choose a new password", reset_form(t, "The service is busy. Please try again."));
    }
    if (!store->take_token(TokenKind::recovery, h))
      return page(400, "Link expired", "<p>This reset link is not valid any more.</p>");
    store->set_password(*id, hash_password(password));
    // Whoever knew the old password is signed out everywhere.
    store->end_sessions(*id);
    log_line("Password changed for user " + std::to_string(*id));
    page(200, "Password changed", "<p>Your new password is set. You can sign in to Wrenfold now.</p>");
  }

  static std::string reset_form(const std::string& token, const std::string& problem) {
    return (problem.empty() ? std::string()
                            : "<p role=\"alert\">" + support::html::escape(problem) + "</p>") +
           "<form method=\"post\" action=\"/auth/v1/verify\"><input type=\"hidden\" name=\"token\" value=\"" +
           support::html::escape(token) + "\"><input type=\"password\" name=\"password\" minlength=\"" +
           std::to_string(kMinPassword) + "\" maxlength=\"" + std::to_string(kMaxPassword) +
           "\" required placeholder=\"New password (at least " + std::to_string(kMinPassword) +
           " characters)\"><input type=\"submit\" value=\"Set password\"></form>";
  }

  // ------------------------------------------------------------ usage table

  void usage_daily(const httplib::Request& req, httplib::Response& res) {
    auto u = bearer_user(req);
    if (!u)
      return send_json(res, 401, {{"code", "PGRST301"}, {"message", "Invalid or expired access token"}});
    std::vector<std::string> columns;
    std::string select = req.has_param("select") ? req.get_param_value("select") : "*";
    std::stringstream ss(select);
    for (std::string c; std::getline(ss, c, ',');) {
      if (c == "*") {
        columns.insert(columns.end(), {"plan", "tokens_used", "day"});
      } else if (c == "plan" || c == "tokens_used" || c == "day") {
        columns.push_back(c);
      } else {
        // The name is echoed only when it is plain text.
        const bool plain =
            std::all_of(c.begin(), c.end(), [](unsigned char ch) { return ch >= 0x20 && ch < 0x7F; });
        return send_json(res, 400,
                         {{"code", "42703"},
                          {"message", plain ? "column usage_daily." + c + " does not exist"
                                            : std::string("The select list names an unknown column.")}});
      }
    }
    auto rows = store->usage_rows(u->id);
    std::string day = today();
    if (rows.empty() || rows.front().day != day) rows.insert(rows.begin(), UsageRow{u->plan, 0, day});
    json out = json::array();
    for (const auto& r : rows) {
      json row = json::object();
      for (const auto& c : columns) {
        if (c == "plan") row["plan"] = r.plan;
        if (c == "tokens_used") row["tokens_used"] = r.tokens_used;
        if (c == "day") row["day"] = r.day;
      }
      out.push_back(row);
    }
    send_json(res, 200, out);
  }

  // ------------------------------------------------------------ functions

  // The signed-in user with allowance left today; answers 401 or 429 and gives nothing otherwise.
  std::optional<User> function_user(const httplib::Request& req, httplib::Response& res) {
    auto u = bearer_user(req);
    if (!u) {
      function_error(res, 401, "Invalid JWT");
      return std::nullopt;
    }
    if (store->tokens_used(u->id, today()) >= plan_limit(u->plan)) {
      function_error(res, 429, "Daily usage limit reached.");
      return std::nullopt;
    }
    return u;
  }

  void correct(const httplib::Request& req, httplib::Response& res) {
    auto u = function_user(req, res);
    if (!u) return;
    auto body = json_body(req, res, refuse_function_body);
    if (!body) return;
    auto text = string_member(*body, "text");
    if (!text) return function_error(res, 400, "The member \"text\" (a string) is missing.");
    Correction c;
    try {
      c = corrector->correct(*text, std::chrono::milliseconds(options.correction_budget_ms));
    } catch (const TextTooLong& e) {
      return function_error(res, 413, e.what());
    }
    store->add_usage(
        u->id, today(),
        std::max<std::int64_t>(1, estimate_tokens(text->size()) + estimate_tokens(c.text.size())));
    send_json(res, 200, {{"corrected", c.text}});
  }

  void voice(const httplib::Request& req, httplib::Response& res) {
    auto u = function_user(req, res);
    if (!u) return;
    auto body = json_body(req, res, refuse_function_body);
    if (!body) return;
    if (auto problem = conversation_problem(*body)) return function_error(res, 400, *problem);
    auto mode_member = body->find("mode");
    if (mode_member == body->end() || !mode_member->is_string())
      return function_error(res, 400, "\"mode\" (a string) must be \"speak\" or \"classify\".");
    const std::string mode = mode_member->get<std::string>();
    if (mode == "speak") return speak(*u, *body, res);
    if (mode == "classify") return classify(*u, *body, res);
    function_error(res, 400, "\"mode\" must be \"speak\" or \"classify\".");
  }

  void speak(const User& u, const json& body, httplib::Response& res) {
    const json& messages = body["messages"];
    auto sentences = std::make_shared<std::vector<std::string>>(speak_reply(messages, *corrector));
    std::size_t reply_bytes = 0;
    for (const auto& s : *sentences) reply_bytes += s.size() + 1;
    store->add_usage(u.id, today(), conversation_tokens(messages) + estimate_tokens(reply_bytes));
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    auto next = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream", [sentences, next](std::size_t, httplib::DataSink& sink) {
          if (*next >= sentences->size()) {
            std::string done = "data: [DONE]\n\n";
            sink.write(done.data(), done.size());
            sink.done();
            return true;
          }
          std::size_t i = (*next)++;
          std::string transcript = (*sentences)[i] + (i + 1 < sentences->size() ? " " : "");
          speech::Samples pcm;
          try {
            pcm = speech::synthesize((*sentences)[i], kSpeechRate);
          } catch (const std::exception& e) {
            // The answer cannot be completed: the stream ends without [DONE] and the client sees a failure.
            log_line(std::string("Speech failed: ") + e.what());
            return false;
          }
          if (pcm.empty()) pcm.assign(kSpeechRate / 10, 0);  // a text with nothing to say: a short silence
          for (std::size_t off = 0; off < pcm.size(); off += kAudioPieceSamples) {
            std::size_t n = std::min(kAudioPieceSamples, pcm.size() - off);
            // Little-endian 16-bit PCM.
            std::vector<std::uint8_t> bytes(n * 2);
            for (std::size_t k = 0; k < n; ++k) {
              auto v = static_cast<std::uint16_t>(pcm[off + k]);
              bytes[2 * k] = static_cast<std::uint8_t>(v & 0xFF);
              bytes[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            json audio = {{"data", base64(bytes.data(), bytes.size())}};
            if (off == 0) audio["transcript"] = transcript;
            std::string line = chunk_line({{"audio", audio}});
            if (!sink.write(line.data(), line.size())) return false;
          }
          return true;
        });
  }

  void classify(const User& u, const json& body, httplib::Response& res) {
    const json& messages = body["messages"];
    auto question = question_asked(messages);
    if (!question)
      return function_error(res, 400,
                            "The last system message must ask for STOP, FIX or CONTINUE, or for YES or NO.");
    const json* latest = nullptr;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if ((*it)["role"] == "user") {
        latest = &*it;
        break;
      }
    if (!latest) return function_error(res, 400, "There is no user message to classify.");
    std::string heard;
    const json& content = (*latest)["content"];
    const json* audio = nullptr;
    if (content.is_array())
      for (const auto& item : content)
        if (item["type"] == "input_audio") audio = &item;
    if (audio) {
      const json& ia = audio->contains("input_audio") ? (*audio)["input_audio"] : json();
      if (!ia.is_object() || !ia.contains("data") || !ia["data"].is_string())
        return function_error(res, 400, "An input_audio item needs \"input_audio\": {\"data\": ...}.");
      auto wav = unbase64(ia["data"].get<std::string>());
      if (!wav) return function_error(res, 400, "The recording is not valid base64.");
      speech::Samples samples;
      try {
        speech::Audio a = speech::decode_wav(*wav);
        samples = speech::resample(a.samples, a.sample_rate, 16000);
      } catch (const speech::SpeechError& e) {
        return function_error(res, 400, e.what());
      }
      heard = speech::recognise_answer(samples);
    } else {
      heard = content_text(content);
    }
    std::string answer = classify_answer(heard, *question);
    store->add_usage(u.id, today(), conversation_tokens(messages) + 1);
    log_line("Heard \"" + heard + "\": " + answer);
    send_json(res, 200, {{"answer", answer}});
  }

  // ------------------------------------------------------------ storage

  void manifest(const httplib::Request&, httplib::Response& res) {
    const fs::path p = options.data_dir / "storage" / "latest.json";
    std::error_code ec;
    // Without a published manifest the running version is the latest one.
    if (!fs::is_regular_file(p, ec))
      return send_json(res, 200,
                       {{"version", WRENFOLD_VERSION},
                        {"url", base_url() + "/"},
                        {"notes", "This is the version the local backend was built with."}});
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    res.status = 200;
    res.set_content(ss.str(), "application/json");
  }

  // ------------------------------------------------------------ wiring

  // The methods a known path answers, as for an Allow header; empty for unknown paths.
  static std::string allowed_methods(const std::string& path) {
    static const std::map<std::string, std::string> known = {
        {"/auth/v1/token", "POST"},
        {"/auth/v1/signup", "POST"},
        {"/auth/v1/recover", "POST"},
        {"/auth/v1/verify", "GET, HEAD, POST"},
        {"/rest/v1/usage_daily", "GET, HEAD"},
        {"/functions/v1/correct", "POST"},
        {"/functions/v1/voice", "POST"},
        {"/storage/v1/object/public/Wrenfold/latest.json", "GET, HEAD"}};
    auto it = known.find(path);
    return it == known.end() ? std::string() : it->second;
  }

  bool needs_apikey(const std::string& path) const {
    if (path == "/auth/v1/verify") return false;
    return path.rfind("/auth/v1/", 0) == 0 || path.rfind("/rest/v1/", 0) == 0;
  }

  void routes() {
    // Address reuse for quick restarts, but no port sharing: a second server on a taken port must fail.
    http.set_socket_options(
        [](socket_t sock) { platform::set_exclusive_listener(static_cast<std::uintptr_t>(sock)); });
    // The limits of each connection (the head, the body however it is sent, time-outs) are kept by
    // GuardedServer; enough workers stand by that a crowd of slow clients cannot hold up everyone
    // else for long.
    http.set_payload_max_length(options.max_body);
    http.new_task_queue = [] {
      // The server owns and deletes the queue it is given.
      return std::make_unique<httplib::ThreadPool>(kWorkers).release();
    };
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const auto handled = pre_routing(req, res);
      // An answer given here leaves any body unread, so the connection cannot carry another request.
      if (handled == httplib::Server::HandlerResponse::Handled &&
          (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")))
        GuardedServer::close_after_answer();
      return handled;
    });
    auto bind_handler = [this](void (Impl::*f)(const httplib::Request&, httplib::Response&)) {
      return [this, f](const httplib::Request& req, httplib::Response& res) { (this->*f)(req, res); };
    };
    http.Post("/auth/v1/token", bind_handler(&Impl::token));
    http.Post("/auth/v1/signup", bind_handler(&Impl::signup));
    http.Post("/auth/v1/recover", bind_handler(&Impl::recover));
    http.Get("/auth/v1/verify", bind_handler(&Impl::verify_page));
    http.Post("/auth/v1/verify", bind_handler(&Impl::verify_submit));
    http.Get("/rest/v1/usage_daily", bind_handler(&Impl::usage_daily));
    http.Post("/functions/v1/correct", bind_handler(&Impl::correct));
    http.Post("/functions/v1/voice", bind_handler(&Impl::voice));
    http.Get("/storage/v1/object/public/Wrenfold/latest.json", bind_handler(&Impl::manifest));
    errors();
  }

  // Runs before the body is read: a body that is too large is refused without waiting for it, and so
  // are a wrong method and a missing or wrong apikey.
  httplib::Server::HandlerResponse pre_routing(const httplib::Request& req, httplib::Response& res) {
    {
      if (req.has_header("Content-Length")) {
        const std::string v = req.get_header_value("Content-Length");
        std::size_t n = 0;
        bool number = !v.empty() && v.size() <= 19 && std::all_of(v.begin(), v.end(), ::isdigit);
        if (number) n = std::stoull(v);
        if (!number || n > options.max_body) {
          res.set_header("Connection", "close");
          if (!number)
            send_json(res, 400,
                      {{"code", 400}, {"error", "Bad request."}, {"message", "Bad Content-Length."}});
          else
            send_json(res, 413,
                      {{"code", 413},
                       {"error", "The request body is too large."},
                       {"message", "The request body is too large."}});
          return httplib::Server::HandlerResponse::Handled;
        }
      }
      if (auto allowed = allowed_methods(req.path);
          !allowed.empty() && allowed.find(req.method) == std::string::npos) {
        res.set_header("Allow", allowed);
        send_json(res, 405,
                  {{"code", 405}, {"error", "Method not allowed."}, {"message", "Method not allowed."}});
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!needs_apikey(req.path)) return httplib::Server::HandlerResponse::Unhandled;
      if (!req.has_header("apikey")) {
        send_json(res, 401,
                  {{"message", "No API key found in request"},
                   {"hint", "No `apikey` request header or url param was found."}});
        return httplib::Server::HandlerResponse::Handled;
      }
      const std::string key = req.get_header_value("apikey");
      if (key.size() != options.anon_key.size() ||
          sodium_memcmp(key.data(), options.anon_key.data(), key.size()) != 0) {
        send_json(res, 401, {{"message", "Invalid API key"}, {"hint", "Double check your anonymous key."}});
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
  }

  void errors() {
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      std::string reason = res.status == 404   ? "Not found."
                           : res.status == 405 ? "Method not allowed."
                           : res.status == 413 ? "The request body is too large."
                           : res.status == 414 ? "The request address is too long."
                           : res.status < 500  ? "Bad request."
                                               : "Internal error.";
      send_json(res, res.status, {{"code", res.status}, {"error", reason}, {"message", reason}});
    });
    http.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
          std::string what = "unknown error";
          try {
            std::rethrow_exception(ep);
          } catch (const json::exception& e) {
            // A member of the wrong type that a handler did not check: the request is at fault.
            log_line("Refused " + req.method + " " + req.path + ": " + e.what());
            return function_error(res, 400, "A member of the request has the wrong type.");
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          log_line("Error in " + req.method + " " + req.path + ": " + what);
          send_json(res, 500, {{"code", 500}, {"error", "Internal error"}, {"message", "Internal error"}});
        });
    // Paths only: query strings can carry tokens.
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      const int refused = GuardedServer::refused_status();
      log_line(req.method + " " + req.path + " " + std::to_string(refused ? refused : res.status));
    });
  }
};

LocalBackend::LocalBackend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

LocalBackend::~LocalBackend() {
  stop();
}

int LocalBackend::bind() {
  if (impl_->options.port == 0) {
    impl_->port = impl_->http.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  } else {
    if (!impl_->http.bind_to_port("127.0.0.1", impl_->options.port))
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port) +
                               " (is another server running there?)");
    impl_->port = impl_->options.port;
  }
  impl_->http.widen_backlog(kBacklog);
  return impl_->port;
}

void LocalBackend::serve() {
  log_line("Listening on " + impl_->base_url() + ", data in " + utf8(impl_->options.data_dir));
  impl_->http.listen_after_bind();
}

int LocalBackend::start() {
  int p = bind();
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return p;
}

void LocalBackend::stop() {
  if (!impl_) return;
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool LocalBackend::set_plan(const std::string& email, const std::string& plan) {
  return impl_->store->set_plan(normalised_email(email), plan);
}

}  // namespace wf::local_backend
