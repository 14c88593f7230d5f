// SPDX-License-Identifier: GPL-3.0-or-later
// The cases every HttpClient passes, written once (tests/http_client_cases.cpp) and compiled into each
// client's test binary: the libcurl client's (tests/http_client_test.cpp) and the WinHTTP client's
// under Wine (tests/win32/winhttp_client_test.cpp). They talk real HTTP to the loopback server of
// support/http_test_server.h; the binary says how to make its client and where that server is.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace wf::test {

struct HttpClientTarget {
  std::function<std::unique_ptr<platform::HttpClient>()> make_client;
  int port = 0;       // the test server on 127.0.0.1
  int full_port = 0;  // its listener with a full accept queue
  // Whatever serves the cases, held for the length of one case.
  std::shared_ptr<void> server;
  // Headers the HTTP stack adds to every request for its connections ("Connection" with WinHTTP).
  std::vector<std::string> stack_headers;
  // The HTTP stack hands a chunk over only once the next one has begun, and reads a chunked body
  // whose connection drops before the last chunk as a clean end (Wine's WinHTTP).
  bool lax_chunked_bodies = false;
};

// Defined by each client's test file; called once per case.
HttpClientTarget http_client_target();

}  // namespace wf::test
