// SPDX-License-Identifier: GPL-3.0-or-later
// Request bodies sent to the local backend, over loopback to a backend running in this process. The
// first byte picks the endpoint; the rest is the body. Every answer is a refusal or an answer of the
// documented kinds, never an internal error; JSON answers are JSON objects and streamed answers are
// event lines with JSON payloads.
#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server.h"

namespace {

constexpr const char* kKey = "fuzz-anon-key";
std::unique_ptr<wf::local_backend::LocalBackend> g_backend;
int g_port = 0;
std::string g_token;
int g_users = 0;

httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", g_port);
  client.set_read_timeout(120, 0);
  return client.Post(path.c_str(), headers, body, "application/json");
}

// A new user with a session, for the function endpoints (a user's daily allowance runs out).
void sign_up() {
  const std::string email = "fuzz" + std::to_string(++g_users) + "@example.org";
  auto r = post("/auth/v1/signup", nlohmann::json{{"email", email}, {"password", "fuzz-password"}}.dump(),
                {{"apikey", kKey}});
  if (!r || r->status != 200) std::abort();
  g_token = nlohmann::json::parse(r->body).at("access_token").get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wf::fuzz::quiet_stdout();
  wf::local_backend::Options o;
  o.port = 0;
  o.data_dir = wf::fuzz::private_data_folder().parent_path() / "backend";
  o.anon_key = kKey;
  o.max_body = 1024 * 1024;
  g_backend = std::make_unique<wf::local_backend::LocalBackend>(o);
  g_port = g_backend->start();
  sign_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kPaths[] = {"/auth/v1/signup",
                                       "/auth/v1/token?grant_type=password",
                                       "/auth/v1/token?grant_type=refresh_token",
                                       "/auth/v1/recover",
                                       "/functions/v1/correct",
                                       "/functions/v1/voice"};
  const std::string path = kPaths[data[0] % std::size(kPaths)];
  const std::string body(wf::fuzz::as_text(data + 1, size - 1));
  const bool function = path.starts_with("/functions/");
  httplib::Headers headers;
  if (function)
    headers.emplace("Authorization", "Bearer " + g_token);
  else
    headers.emplace("apikey", kKey);

  auto r = post(path, body, headers);
  FUZZ_CHECK(r);  // the backend answered
  if (r->status == 429 && function) {
    sign_up();
    return 0;
  }
  // A sign-in refused for too many failures (or too many hashes at once) is an answer of its own,
  // with the time to wait.
  if (r->status == 429 && !function) {
    FUZZ_CHECK(!r->get_header_value("Retry-After").empty());
    return 0;
  }
  FUZZ_CHECK(r->status == 200 || r->status == 400 || r->status == 401 || r->status == 413 ||
             r->status == 422);
  if (r->get_header_value("Content-Type").starts_with("text/event-stream")) {
    FUZZ_CHECK(r->status == 200);
    std::string_view rest = r->body;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (line.starts_with("data: ") && line != "data: [DONE]") {
        const auto chunk = nlohmann::json::parse(line.substr(6), nullptr, false);
        FUZZ_CHECK(chunk.is_object());
      } else {
        FUZZ_CHECK(line.empty() || line == "data: [DONE]");
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } else {
    const auto answer = nlohmann::json::parse(r->body, nullptr, false);
    FUZZ_CHECK(answer.is_object());
  }
  return 0;
}
