// SPDX-License-Identifier: GPL-3.0-or-later
// HTTP client interface: JSON bodies, per-wait time-outs, streamed bodies read line by line.
// Linux uses libcurl (platform/linux/curl_http.cpp); Windows will use WinHTTP.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wf::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  Headers headers;   // sent exactly as given, in order
  std::string body;  // sent as is when non-empty or when method is POST
  // Bounds connecting, and separately each wait for data (not the whole exchange).
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the requested URL, for messages
};

// The exchange could not be completed: no connection, name lookup, time-out, connection lost.
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A response with a status of 400 or more, raised by raise_for_status; the message names the status.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Throws HttpStatusError for a status of 400 or more ("500 Server Error for url: ...").
void raise_for_status(const HttpResponse& response);

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // One whole exchange. Throws HttpTransportError when no response is in hand.
  virtual HttpResponse send(const HttpRequest& request) = 0;

  // A streamed exchange. on_status runs once the status line and headers are in (it may throw to
  // abort the transfer; the exception reaches the caller unchanged). Then on_line runs for every
  // line of the body as it arrives, without its line end ("\n" or "\r\n"); a last line without an
  // end is delivered too. A transport failure before the headers throws HttpTransportError; one
  // while the body is being read throws HttpStreamError.
  virtual void stream(const HttpRequest& request, const std::function<void(int status)>& on_status,
                      const std::function<void(std::string_view line)>& on_line) = 0;
};

// A transport failure after the response headers arrived (connection lost, no data in time).
class HttpStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace wf::platform
