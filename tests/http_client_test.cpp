// SPDX-License-Identifier: GPL-3.0-or-later
// The libcurl client against a real HTTP server on loopback, run in this process: the shared cases
// of http_client_cases.cpp.
#include <memory>

#include "http_client_cases.h"
#include "platform/linux/curl_http.h"
#include "support/http_test_server.h"

// A fresh server for every case, stopped when the case ends.
wf::test::HttpClientTarget wf::test::http_client_target() {
  auto server = std::make_shared<HttpTestServer>();
  HttpClientTarget target;
  target.make_client = [] { return std::make_unique<platform::linux_os::CurlHttpClient>(); };
  target.port = server->port();
  target.full_port = server->full_port();
  target.server = std::move(server);
  return target;
}
