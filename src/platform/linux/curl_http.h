// The HTTP client over libcurl. Each call runs its own transfer (one easy handle driven by its own
// multi handle), so any number of threads may use one client at once. TLS certificates and host
// names are verified; redirects are not followed; only http and https are spoken.
//
// Time-outs: connect_timeout bounds name lookup and connecting; read_timeout bounds every wait for
// data once connected (sending the request, waiting for the headers, each pause inside the body),
// measured to the millisecond, so a slow but steady answer may take longer than read_timeout in all.
#pragma once
#include <string>

#include "platform/http.h"

namespace wf::platform::linux_os {

class CurlHttpClient : public HttpClient {
 public:
  // user_agent is sent unless a request names its own "User-Agent".
  explicit CurlHttpClient(std::string user_agent = "Wrenfold");

  HttpResponse send(const HttpRequest& request) override;
  void stream(const HttpRequest& request, const std::function<void(int status)>& on_status,
              const std::function<void(std::string_view line)>& on_line) override;

 private:
  std::string user_agent_;
};

}  // namespace wf::platform::linux_os
