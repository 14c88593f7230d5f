// SPDX-License-Identifier: GPL-3.0-or-later
// The hosted backend's common ground: base addresses, the header sets of its three kinds of call,
// the time-out of each endpoint, and the one way edge-function answers are judged.
//
//   auth calls      apikey + Content-Type: application/json
//   REST calls      Authorization: Bearer <token> + apikey
//   edge functions  Authorization: Bearer <token> + Content-Type: application/json (no apikey)
//
// A time-out of N seconds bounds connecting and, separately, each wait for data.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace wf::backend {

inline constexpr std::chrono::seconds AUTH_TIMEOUT{15};
inline constexpr std::chrono::seconds USAGE_TIMEOUT{10};
inline constexpr std::chrono::seconds CORRECT_TIMEOUT{30};
inline constexpr std::chrono::seconds VOICE_SPEAK_TIMEOUT{60};
inline constexpr std::chrono::seconds VOICE_CLASSIFY_TIMEOUT{30};
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{8};

// SUPABASE_URL + path, e.g. supabase_url("/auth/v1/signup").
std::string supabase_url(std::string_view path);
// WRENFOLD_API_BASE + path, e.g. function_url("/correct").
std::string function_url(std::string_view path);

platform::Headers auth_headers();
platform::Headers rest_headers(const std::string& access_token);
platform::Headers function_headers(const std::string& access_token);

// A request with both time-outs set to the given value.
platform::HttpRequest make_request(std::string method, std::string url, platform::Headers headers,
                                   std::string body, std::chrono::milliseconds timeout);

// Judges an edge function's status: 401 -> NotSignedIn, 429 -> UsageLimitExceeded, any other
// status of 400 or more -> platform::HttpStatusError (a general failure naming the status).
void check_function_status(int status, const std::string& url);

// Sends an edge-function request through platform::services().http and judges its status as above.
// A transport failure becomes NetworkError carrying the transport's message. Returns the answer
// (status below 400).
platform::HttpResponse call_function(const platform::HttpRequest& request);

// The streamed form: the status is judged as soon as the headers are in, then on_line runs for each
// line of the body. A transport failure before the headers becomes NetworkError; one while the body
// is read stays platform::HttpStreamError (a general failure).
void stream_function(const platform::HttpRequest& request,
                     const std::function<void(std::string_view line)>& on_line);

}  // namespace wf::backend
