// SPDX-License-Identifier: GPL-3.0-or-later
// auth.json as found on disk: reading it gives a token, an e-mail address or nothing, never an error;
// a refused refresh leaves the file as it was.
#include <cstdint>
#include <string>

#include "account/auth.h"
#include "fuzz/fuzz_support.h"

namespace {

std::filesystem::path g_folder;
std::shared_ptr<wf::fuzz::CannedHttp> g_http;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_http = wf::fuzz::start_account_run(g_folder);
  g_http->answer.status = 400;
  g_http->answer.body = R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = g_folder / "auth.json";
  const std::string content(wf::fuzz::as_text(data, size));
  wf::fuzz::write_bytes(path, content);

  const auto token = wf::auth::get_valid_access_token();
  if (token) FUZZ_CHECK(!token->empty());
  FUZZ_CHECK(wf::auth::is_signed_in() == token.has_value());
  (void)wf::auth::get_current_email();
  FUZZ_CHECK(wf::fuzz::read_bytes(path) == content);

  // Without a connection a due refresh is a NetworkError and nothing else.
  g_http->fail = true;
  try {
    (void)wf::auth::get_valid_access_token();
  } catch (const wf::NetworkError&) {
  }
  g_http->fail = false;
  FUZZ_CHECK(wf::fuzz::read_bytes(path) == content);
  return 0;
}
