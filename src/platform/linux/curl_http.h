// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP client over libcurl. Each call runs its own transfer (one easy handle driven by its own
// multi handle), so any number of threads may use one client at once. TLS certificates and host
// names are verified; redirects are not followed; only http and https are spoken. A request carries
// the headers its caller gives and what HTTP itself needs (Host, and Content-Length with a body),
// none of libcurl's own (no User-Agent, Accept or Expect).
//
// Time-outs: connect_timeout bounds name lookup and connecting; read_timeout bounds every wait for
// data once connected (sending the request, waiting for the headers, each pause inside the body),
// measured to the millisecond, so a slow but steady answer may take longer than read_timeout in all.
#pragma once

#include "platform/http.h"

namespace wf::platform::linux_os {

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();

  HttpResponse send(const HttpRequest& request) override;
  void stream(const HttpRequest& request, const std::function<void(int status)>& on_status,
              const std::function<void(std::string_view line)>& on_line) override;
};

}  // namespace wf::platform::linux_os
