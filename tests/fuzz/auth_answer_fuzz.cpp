// SPDX-License-Identifier: GPL-3.0-or-later
// Answers of the authentication service. The first byte picks the call and the status; the rest is
// the body. Only AuthError escapes; an accepted answer leaves a session file that gives its token.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "account/auth.h"
#include "fuzz/fuzz_support.h"

namespace {

std::filesystem::path g_folder;
std::shared_ptr<wf::fuzz::CannedHttp> g_http;
constexpr int kStatuses[] = {200, 201, 204, 301, 400, 401, 403, 404, 422, 429, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_http = wf::fuzz::start_account_run(g_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned call = data[0] % 4;
  g_http->answer.status = kStatuses[(data[0] / 4) % std::size(kStatuses)];
  g_http->answer.body = std::string(wf::fuzz::as_text(data + 1, size - 1));
  wf::auth::sign_out();

  std::optional<nlohmann::json> accepted;
  try {
    switch (call) {
      case 0:
        accepted = wf::auth::sign_in("user@example.org", "password");
        break;
      case 1:
        accepted = wf::auth::sign_up("user@example.org", "password");
        break;
      case 2:
        wf::auth::request_password_reset("user@example.org");
        FUZZ_CHECK(g_http->answer.status < 400);
        break;
      default: {
        // A refresh: an expired session whose refresh token meets this answer.
        wf::fuzz::write_bytes(g_folder / "auth.json",
                              R"({"access_token":"old","refresh_token":"r","expires_at":0,"email":"e@x"})");
        const auto token = wf::auth::get_valid_access_token();
        if (token) FUZZ_CHECK(!token->empty() && *token != "old");
        break;
      }
    }
  } catch (const wf::AuthError& e) {
    FUZZ_CHECK(std::string(e.what()).size() > 0);
    return 0;
  }
  if (!accepted) return 0;
  FUZZ_CHECK(accepted->is_object());
  const auto it = accepted->find("access_token");
  const bool session = it != accepted->end() && it->is_string() && !it->get<std::string>().empty();
  FUZZ_CHECK(session || call == 1);
  if (session) {
    // The new session is stored and valid for the answer's lifetime (or an hour).
    const auto file = nlohmann::json::parse(wf::fuzz::read_bytes(g_folder / "auth.json"));
    FUZZ_CHECK(file.is_object() && file.size() == 4);
    FUZZ_CHECK(file.at("access_token") == *it || !wf::fuzz::valid_utf8(it->get<std::string>()));
  }
  return 0;
}
