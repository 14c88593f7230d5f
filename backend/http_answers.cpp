// SPDX-License-Identifier: GPL-3.0-or-later
#include "http_answers.h"

#include <algorithm>

namespace wf::local_backend {

using nlohmann::json;

// Writes JSON answers and reads the parts of a request that handlers need. The refusals differ in
// their member names and end in send_json; json_body takes one as a parameter, so each route
// reports a bad body in its own shape. An empty result from json_body means the answer is already
// written, while string_member and bearer_token leave the answer to the caller.
int json_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string and brackets inside strings
      // stay uncounted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Records the peak, not the total: [[],[]] gives 2.
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      // Stray closers can take this below zero, but the parser rejects such text at the first of
      // them.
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

void auth_refusal(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  send_json(res, status, {{"code", status}, {"error_code", code}, {"msg", message}});
}

void grant_refusal(httplib::Response& res, const std::string& error, const std::string& description) {
  send_json(res, 400, {{"error", error}, {"error_description", description}});
}

void function_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, {{"code", status}, {"error", message}, {"message", message}});
}

std::optional<json> json_body(const httplib::Request& req, httplib::Response& res,
                              void (*refuse)(httplib::Response&, const std::string&)) {
  // Measured on the raw text, so a body nested too deeply is refused before a tree is built.
  if (json_depth(req.body) > kMaxJsonDepth) {
    refuse(res, "The request body is nested more than " + std::to_string(kMaxJsonDepth) + " levels deep.");
    return std::nullopt;
  }
  // The last argument turns exceptions off; bad input gives a discarded value instead.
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
  // A missing member and one of another type look the same to the caller; an empty string counts
  // as present.
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  // Seven is the length of "bearer " with its space; an absent header reads as empty and stops
  // here.
  if (h.size() < 7) return std::nullopt;
  std::string scheme = h.substr(0, 7);
  // Lowers ASCII letters in the scheme alone: "BEARER x" is accepted and the token keeps its case.
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "bearer ") return std::nullopt;
  std::string t = h.substr(7);
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace wf::local_backend
