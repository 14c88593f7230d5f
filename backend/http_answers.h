// SPDX-License-Identifier: GPL-3.0-or-later
// Reading requests and writing answers in the shapes the app's clients read: JSON bodies, the
// refusals of the authentication service and of the functions, and the bearer token.
#pragma once
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace wf::local_backend {

// JSON nested deeper than this is refused before it is parsed.
constexpr int kMaxJsonDepth = 32;

// The deepest nesting of arrays and objects in a JSON text, found without parsing it (brackets
// inside strings do not count).
int json_depth(std::string_view text);

void send_json(httplib::Response& res, int status, const nlohmann::json& body);
// Refusals of the authentication service: the client reads error_description, msg or message.
void auth_refusal(httplib::Response& res, int status, const std::string& code, const std::string& message);
void grant_refusal(httplib::Response& res, const std::string& error, const std::string& description);
void function_error(httplib::Response& res, int status, const std::string& message);

// The request body as a JSON object; answers 400 through `refuse` and gives nothing when it is not one.
std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res,
                                        void (*refuse)(httplib::Response&, const std::string&));
void refuse_auth_body(httplib::Response& res, const std::string& m);
void refuse_function_body(httplib::Response& res, const std::string& m);

std::optional<std::string> string_member(const nlohmann::json& body, const char* name);
// The token of an "Authorization: Bearer ..." header.
std::optional<std::string> bearer_token(const httplib::Request& req);

}  // namespace wf::local_backend
