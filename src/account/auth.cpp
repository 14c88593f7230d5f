// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/auth.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "account/backend.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/services.h"
#include "storage/paths.h"
#include "support/json_input.h"
#include "support/log.h"

// The session file holds bearer and refresh tokens: nothing here logs a token or a password, and the
// file is written whole (a temporary file in the same folder, renamed over the old one) with
// owner-only permissions.
//
// Files that parse but are not usable sessions: a JSON value that is not an object counts as no
// session (every operation behaves as signed out; sign_out still deletes the file). A session whose
// access_token is missing, empty or not text gives no token even while expires_at lies ahead; an
// expires_at that is not a number counts as 0 (expired), and a refresh_token that is not text counts
// as missing.

namespace wf::auth {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Serialises refreshes: a thread that finds the token expired while another refreshes waits, then
// reads the file the other one wrote.
std::mutex g_refresh_mutex;
// Serialises writes and deletes of the file, and counts them: a refresh saves its answer only when
// no sign-in, sign-up or sign-out happened while its request was out.
std::mutex g_file_mutex;
std::uint64_t g_generation = 0;
// A refreshed session that could not be saved. The service has spent the refresh token it replaced,
// so the file's session is of no use any more: this one serves the run and is saved again at each
// use until a save succeeds. Guarded by g_file_mutex.
std::optional<ordered> g_unsaved;

platform::Headers headers() {
  return backend::auth_headers();
}

std::string text_field(const json& j, const char* name) {
  if (!j.is_object()) return {};
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Writes the file whole and owner-only: a temporary file beside it, flushed to disk, then renamed.
void write_session_file(const std::filesystem::path& path, const std::string& content) {
  try {
    platform::replace_file(path, content, platform::FileAccess::owner_only);
  } catch (const platform::ReplaceError& e) {
    throw std::system_error(e.code(), "Could not save the session (" + e.step() + ")");
  }
}

std::optional<json> read_session_file() {
  std::optional<std::string> text;
  try {
    text = platform::read_data_file(session_path());
  } catch (const platform::FileError&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  json j = support::json_input::parse_or_discarded<json>(*text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The stored form of an answer's session, as of now.
ordered session_of(const json& answer) {
  ordered s = ordered::object();
  s["access_token"] = text_field(answer, "access_token");
  if (auto it = answer.find("refresh_token"); it != answer.end() && it->is_string())
    s["refresh_token"] = it->get<std::string>();
  else
    s["refresh_token"] = nullptr;
  double expires_in = 3600;
  if (auto it = answer.find("expires_in"); it != answer.end() && it->is_number())
    expires_in = it->get<double>();
  s["expires_at"] = platform::services().clock->now() + expires_in - 30;
  ordered email = nullptr;
  if (auto user = answer.find("user"); user != answer.end() && user->is_object())
    if (auto e = user->find("email"); e != user->end() && e->is_string()) email = e->get<std::string>();
  s["email"] = email;
  return s;
}

// Beside auth.json once a session has been stored: this computer has been used with an account,
// which a sign-out does not undo.
constexpr const char* kUsedMarker = "signed_in_before";

void write_session(const ordered& session) {
  const auto path = session_path();
  write_session_file(path, session.dump(2, ' ', true));
  std::error_code ec;
  const auto marker = path.parent_path() / kUsedMarker;
  if (!std::filesystem::exists(marker, ec)) {
    try {
      platform::replace_file(marker, "", platform::FileAccess::owner_only);
    } catch (const std::exception&) {
      // Only the sign-in window's first tab depends on it.
    }
  }
}

// Caller holds g_file_mutex.
void save_session_locked(const json& answer) {
  write_session(session_of(answer));
  g_unsaved.reset();
  ++g_generation;
}

// Caller holds g_file_mutex. The kept session when there is one (saved now when that works), else
// the file's.
std::optional<json> load_session_locked() {
  if (g_unsaved) {
    const json kept = json::parse(g_unsaved->dump());
    try {
      write_session(*g_unsaved);
      g_unsaved.reset();
      support::log::wrenfold("Saved the refreshed session.");
    } catch (const std::exception&) {
      // Still not writable: the next use tries again.
    }
    return kept;
  }
  return read_session_file();
}

std::optional<json> load_session() {
  std::lock_guard lock(g_file_mutex);
  return load_session_locked();
}

std::string refusal_message(const json& answer, const char* fallback) {
  for (const char* name : {"error_description", "msg", "message"}) {
    std::string m = text_field(answer, name);
    if (!m.empty()) return m;
  }
  return fallback;
}

// Judges an answer of the authentication service; `save` runs when the answer holds a session.
json handle_auth_response(const platform::HttpResponse& response, bool allow_no_session,
                          const std::function<void(const json&)>& save) {
  json answer = support::json_input::parse_or_discarded<json>(response.body);
  if (answer.is_discarded()) throw AuthError("Unexpected response from the server.");
  if (response.status >= 400) throw AuthError(refusal_message(answer, "Sign-in failed."));
  // An answer that is JSON but not an object carries nothing usable.
  if (!answer.is_object()) throw AuthError("Unexpected response from the server.");
  if (!text_field(answer, "access_token").empty()) {
    save(answer);
    return answer;
  }
  if (allow_no_session) return answer;
  throw AuthError("No session returned.");
}

void save_now(const json& answer) {
  std::lock_guard lock(g_file_mutex);
  save_session_locked(answer);
}

platform::HttpResponse post(const std::string& path, const ordered& body) {
  return platform::services().http->send(backend::make_request("POST", backend::supabase_url(path), headers(),
                                                               body.dump(), backend::AUTH_TIMEOUT));
}

ordered credentials(const std::string& email, const std::string& password) {
  ordered body = ordered::object();
  body["email"] = email;
  body["password"] = password;
  return body;
}

double number_field(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::optional<std::string> stored_token(const json& session) {
  std::string token = text_field(session, "access_token");
  if (token.empty()) return std::nullopt;
  return token;
}

// One refresh with the given refresh token. Gives the new access token; absent when the service
// refused; NetworkError when it could not be reached.
std::optional<std::string> refresh(const std::string& refresh_token, std::uint64_t generation) {
  ordered body = ordered::object();
  body["refresh_token"] = refresh_token;
  platform::HttpResponse response;
  try {
    response = post("/auth/v1/token?grant_type=refresh_token", body);
  } catch (const platform::HttpTransportError& e) {
    throw NetworkError(e.what());
  }
  bool stale = false;
  json answer;
  try {
    answer = handle_auth_response(response, false, [&](const json& a) {
      std::lock_guard lock(g_file_mutex);
      if (g_generation != generation) {
        stale = true;  // signed out or signed in anew meanwhile: that session stands
        return;
      }
      try {
        save_session_locked(a);
      } catch (const std::exception& e) {
        // The refresh token in the file is spent: without this session the user would be signed
        // out for good.
        support::log::wrenfold(std::string(e.what()) + " \u2014 keeping the refreshed session for this run.");
        g_unsaved = session_of(a);
        ++g_generation;
      }
    });
  } catch (const AuthError&) {
    return std::nullopt;
  }
  if (stale) {
    auto session = load_session();
    if (!session || platform::services().clock->now() >= number_field(*session, "expires_at"))
      return std::nullopt;
    return stored_token(*session);
  }
  return text_field(answer, "access_token");
}

}  // namespace

bool signed_in_before() {
  const auto path = session_path();
  std::error_code ec;
  return std::filesystem::exists(path, ec) || std::filesystem::exists(path.parent_path() / kUsedMarker, ec);
}

std::filesystem::path session_path() {
  return paths::get_app_data_dir() / "auth.json";
}

json sign_in(const std::string& email, const std::string& password) {
  return handle_auth_response(post("/auth/v1/token?grant_type=password", credentials(email, password)), false,
                              save_now);
}

json sign_up(const std::string& email, const std::string& password) {
  return handle_auth_response(post("/auth/v1/signup", credentials(email, password)), true, save_now);
}

void request_password_reset(const std::string& email) {
  ordered body = ordered::object();
  body["email"] = email;
  const platform::HttpResponse response = post("/auth/v1/recover", body);
  if (response.status < 400) return;
  const json answer = support::json_input::parse_or_discarded<json>(response.body);
  throw AuthError(answer.is_discarded() ? std::string("Could not send reset email.")
                                        : refusal_message(answer, "Could not send reset email."));
}

std::optional<std::string> get_valid_access_token() {
  auto session = load_session();
  if (!session || session->empty()) return std::nullopt;
  if (platform::services().clock->now() < number_field(*session, "expires_at")) return stored_token(*session);

  std::lock_guard refreshing(g_refresh_mutex);
  std::uint64_t generation;
  {
    std::lock_guard lock(g_file_mutex);
    generation = g_generation;
    session = load_session_locked();
  }
  if (!session || session->empty()) return std::nullopt;
  // Another thread may have refreshed while this one waited.
  if (platform::services().clock->now() < number_field(*session, "expires_at")) return stored_token(*session);
  const std::string refresh_token = text_field(*session, "refresh_token");
  if (refresh_token.empty()) return std::nullopt;
  return refresh(refresh_token, generation);
}

std::string require_access_token() {
  auto token = get_valid_access_token();
  if (!token) throw NotSignedIn();
  return *token;
}

std::optional<std::string> get_current_email() {
  auto session = load_session();
  if (!session) return std::nullopt;
  auto it = session->find("email");
  if (it == session->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_signed_in() {
  return get_valid_access_token().has_value();
}

void sign_out() {
  std::lock_guard lock(g_file_mutex);
  std::error_code ec;
  std::filesystem::remove(session_path(), ec);
  g_unsaved.reset();
  ++g_generation;
}

}  // namespace wf::auth
