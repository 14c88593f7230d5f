// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP client over WinHTTP in asynchronous mode. The calling thread drives each exchange and
// keeps its own clock: connect_timeout bounds the time until the request is being sent,
// read_timeout every later wait for data (the handle is closed at once when one runs out), so the
// bounds hold even where WinHTTP's own receive time-out is not honoured.
//
// TLS certificates and host names are verified; redirects are not followed; cookies are not kept;
// only http and https are spoken. A body that ends before its Content-Length, or a chunked body
// whose connection drops before the last chunk, is a transport failure, never a short answer.
// The error kinds and messages are the libcurl client's.
//
// Requests go through the user's proxy as the browser finds it: automatic proxy (settings,
// auto-detection, proxy script) on Windows 8.1 and later, else Internet Options' settings with the
// script looked up for each URL. A proxy that asks for the user (407) gets the Windows logon
// (Negotiate or NTLM). Loopback addresses never go through a proxy.
#pragma once
#include <memory>
#include <string>

#include "platform/http.h"

namespace wf::platform::win32 {

class WinHttpClient : public HttpClient {
 public:
  // A request carries its caller's headers and what HTTP needs, none of the client's own: a
  // non-empty user_agent is sent unless a request names its own "User-Agent" (by default none is).
  // Throws HttpTransportError when WinHTTP cannot start.
  explicit WinHttpClient(std::string user_agent = "");
  ~WinHttpClient() override;
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  HttpResponse send(const HttpRequest& request) override;
  void stream(const HttpRequest& request, const std::function<void(int status)>& on_status,
              const std::function<void(std::string_view line)>& on_line) override;

  struct Session;

 private:
  std::shared_ptr<Session> session_;
  std::string user_agent_;
};

// For the tests: whether a URL's host is a loopback address (never proxied), and what Internet
// Options' proxy settings come to for a request.
bool is_loopback_host(const std::string& host);
struct ProxySettings {
  enum class Kind { direct, automatic, named } kind = Kind::direct;
  bool auto_detect = false;
  std::wstring pac_url;
  std::wstring proxy;   // the named proxy, also the one used when the script cannot be had
  std::wstring bypass;  // its exceptions
};
ProxySettings proxy_settings(bool auto_detect, const std::wstring& pac_url, const std::wstring& proxy,
                             const std::wstring& bypass);

}  // namespace wf::platform::win32
