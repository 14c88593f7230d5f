// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/backend.h"

#include "account/errors.h"
#include "platform/services.h"
#include "storage/config.h"

namespace wf::backend {

// Builds addresses, headers and requests for the backend and turns the outcome of edge-function
// calls into exceptions. A caller joins a path to a configured base, takes a header set and packs
// both with make_request; the result goes out through call_function or stream_function, or through
// the HTTP client directly. Those two functions share check_function_status, so a refused status
// raises the same exceptions whether the body comes whole or line by line.
std::string supabase_url(std::string_view path) {
  return config::values().SUPABASE_URL + std::string(path);
}

std::string function_url(std::string_view path) {
  return config::values().WRENFOLD_API_BASE + std::string(path);
}

platform::Headers auth_headers() {
  return {{"apikey", config::values().SUPABASE_ANON_KEY}, {"Content-Type", "application/json"}};
}

platform::Headers rest_headers(const std::string& access_token) {
  return {{"Authorization", "Bearer " + access_token}, {"apikey", config::values().SUPABASE_ANON_KEY}};
}

platform::Headers function_headers(const std::string& access_token) {
  return {{"Authorization", "Bearer " + access_token}, {"Content-Type", "application/json"}};
}

platform::HttpRequest make_request(std::string method, std::string url, platform::Headers headers,
                                   std::string body, std::chrono::milliseconds timeout) {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.connect_timeout = timeout;
  r.read_timeout = timeout;
  return r;
}

void check_function_status(int status, const std::string& url) {
  if (status == 401) throw NotSignedIn();
  if (status == 429) throw UsageLimitExceeded();
  // raise_for_status judges a whole response, so one is built around the status and address alone;
  // its body stays empty.
  platform::HttpResponse r;
  r.status = status;
  r.url = url;
  platform::raise_for_status(r);
}

platform::HttpResponse call_function(const platform::HttpRequest& request) {
  platform::HttpResponse response;
  try {
    response = platform::services().http->send(request);
  } catch (const platform::HttpTransportError& e) {
    // A failed start of the offline service arrives here too, since LocalServiceUnavailable is a
    // transport error; its message is carried on.
    throw NetworkError(e.what());
  }
  check_function_status(response.status, request.url);
  return response;
}

void stream_function(const platform::HttpRequest& request,
                     const std::function<void(std::string_view line)>& on_line) {
  try {
    platform::services().http->stream(
        request, [&](int status) { check_function_status(status, request.url); }, on_line);
  } catch (const platform::HttpTransportError& e) {
    throw NetworkError(e.what());
  }
}

}  // namespace wf::backend
