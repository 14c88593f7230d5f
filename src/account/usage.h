// SPDX-License-Identifier: GPL-3.0-or-later
// The day's token usage of the signed-in user, as one line of text for the settings window.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace wf::usage {

// Daily token limit of each plan; unknown plans get the "free" limit.
const std::map<std::string, std::int64_t>& PLAN_LIMITS();

struct UsageData {
  std::optional<std::string> error;  // set alone on failure
  std::string plan;
  std::int64_t tokens_used = 0;
  std::int64_t limit = 0;
};

// Throws NetworkError only when a due token refresh cannot reach the service.
UsageData get_remote_usage_data();
// "1,234 / 10,000 tokens today (12%) — free plan", or the error text.
std::string get_remote_summary();

}  // namespace wf::usage
