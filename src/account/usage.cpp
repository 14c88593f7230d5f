// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/usage.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "account/auth.h"
#include "account/backend.h"
#include "platform/local_time.h"
#include "platform/services.h"
#include "support/json_input.h"
#include "text/text.h"

// Rows that do not have the expected shape: an answer that is JSON but not a list, or whose first
// row is not an object, gives the error "Unexpected usage data from the server.". A tokens_used that
// is missing, null or not a number counts as 0; a number with a fraction is truncated toward zero.
// A plan that is not text, or blank once trimmed, counts as "free".

namespace wf::usage {
namespace {

using nlohmann::json;

// Plan names are matched without the white space around them and in Unicode lower case.
std::string trim_lower(const std::string& s) {
  return text::lower_case(text::trim(s));
}

std::string today() {
  const auto now = static_cast<std::time_t>(std::floor(platform::services().clock->now()));
  const std::tm local = platform::local_time(now);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

std::int64_t whole_tokens(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

std::string grouped(std::int64_t n) {
  const bool negative = n < 0;
  std::string digits = std::to_string(n);
  if (negative) digits.erase(0, 1);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

UsageData failure(std::string text) {
  UsageData d;
  d.error = std::move(text);
  return d;
}

}  // namespace

const std::map<std::string, std::int64_t>& PLAN_LIMITS() {
  static const std::map<std::string, std::int64_t> limits = {{"free", 10000}, {"premium", 40000}};
  return limits;
}

UsageData get_remote_usage_data() {
  const auto token = auth::get_valid_access_token();  // NetworkError passes to the caller
  if (!token) return failure("Not signed in.");

  json rows;
  try {
    const auto response = platform::services().http->send(backend::make_request(
        "GET", backend::supabase_url("/rest/v1/usage_daily?select=plan,tokens_used,day"),
        backend::rest_headers(*token), "", backend::USAGE_TIMEOUT));
    platform::raise_for_status(response);
    if (!support::json_input::nests_within(response.body))
      return failure("Unexpected usage data from the server.");
    rows = json::parse(response.body);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  if (!rows.is_array() || (!rows.empty() && !rows[0].is_object()))
    return failure("Unexpected usage data from the server.");

  UsageData data;
  data.plan = "free";
  data.tokens_used = 0;
  if (!rows.empty()) {
    const json& row = rows[0];
    if (auto p = row.find("plan"); p != row.end() && p->is_string()) {
      std::string plan = trim_lower(p->get<std::string>());
      if (!plan.empty()) data.plan = std::move(plan);
    }
    auto day = row.find("day");
    if (day != row.end() && day->is_string() && day->get<std::string>() == today())
      if (auto t = row.find("tokens_used"); t != row.end()) data.tokens_used = whole_tokens(*t);
  }
  const auto& limits = PLAN_LIMITS();
  auto it = limits.find(data.plan);
  data.limit = it != limits.end() ? it->second : limits.at("free");
  return data;
}

std::string get_remote_summary() {
  const UsageData d = get_remote_usage_data();
  if (d.error) return *d.error;
  std::int64_t pct = 0;
  if (d.limit != 0) {
    // Truncated toward zero without overflowing on large counts.
    pct = d.tokens_used / d.limit * 100 + d.tokens_used % d.limit * 100 / d.limit;
  }
  return grouped(d.tokens_used) + " / " + grouped(d.limit) + " tokens today (" + std::to_string(pct) +
         "%) \u2014 " + d.plan + " plan";
}

}  // namespace wf::usage
