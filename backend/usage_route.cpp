// SPDX-License-Identifier: GPL-3.0-or-later
// The usage table: the signed-in user's daily rows, in the columns the request selects.
#include <algorithm>
#include <ctime>
#include <sstream>

#include "backend_state.h"
#include "http_answers.h"
#include "platform/local_time.h"

namespace wf::local_backend {

using nlohmann::json;

// Answers a signed-in user's request for daily token usage as JSON. usage_daily checks the bearer
// token, turns the select parameter into a column list, reads the stored rows and puts a zero row
// for today in front when none exists. today supplies the date in the same text form as the stored
// days, so the two compare as strings. plan_limit gives plan names other than "premium" the
// smaller limit.
std::int64_t plan_limit(const std::string& plan) {
  return plan == "premium" ? 40000 : 10000;
}

std::string today() {
  const std::tm tm = platform::local_time(std::time(nullptr));
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void LocalBackend::Impl::usage_daily(const httplib::Request& req, httplib::Response& res) {
  auto u = bearer_user(req);
  if (!u) return send_json(res, 401, {{"code", "PGRST301"}, {"message", "Invalid or expired access token"}});
  std::vector<std::string> columns;
  std::string select = req.has_param("select") ? req.get_param_value("select") : "*";
  std::stringstream ss(select);
  for (std::string c; std::getline(ss, c, ',');) {
    // An unknown name ends the request before the store is read. A column named twice does no
    // harm, since its second assignment overwrites the same key.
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
  // Rows come newest first, so looking at the front one is enough to know whether today has a row.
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

}  // namespace wf::local_backend
