// SPDX-License-Identifier: GPL-3.0-or-later
// Rows of the usage table as the server sends them: the result is an error text alone, or a plan
// with a known limit; the summary line never throws.
#include <cstdint>
#include <string>

#include "account/usage.h"
#include "fuzz/fuzz_support.h"

namespace {

std::shared_ptr<wf::fuzz::CannedHttp> g_http;
constexpr int kStatuses[] = {200, 200, 200, 206, 401, 404, 500};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wf::fuzz::quiet_stdout();
  const auto folder = wf::fuzz::private_data_folder();
  std::filesystem::create_directories(folder);
  wf::fuzz::write_bytes(folder / "auth.json",
                        R"({"access_token":"t","refresh_token":"r","expires_at":1e300,"email":"e@x"})");
  g_http = wf::fuzz::CannedHttp::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  g_http->answer.status = kStatuses[data[0] % std::size(kStatuses)];
  g_http->answer.body = std::string(wf::fuzz::as_text(data + 1, size - 1));
  const wf::usage::UsageData d = wf::usage::get_remote_usage_data();
  if (d.error) {
    FUZZ_CHECK(!d.error->empty() && d.plan.empty() && d.limit == 0);
  } else {
    FUZZ_CHECK(g_http->answer.status < 400);
    FUZZ_CHECK(!d.plan.empty());
    const auto& limits = wf::usage::PLAN_LIMITS();
    const auto known = limits.find(d.plan);
    FUZZ_CHECK(d.limit == (known != limits.end() ? known->second : limits.at("free")));
  }
  const std::string summary = wf::usage::get_remote_summary();
  FUZZ_CHECK(d.error ? summary == *d.error : summary.ends_with(" plan"));
  return 0;
}
