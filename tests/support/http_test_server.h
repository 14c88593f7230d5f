// SPDX-License-Identifier: GPL-3.0-or-later
// The loopback HTTP server of the HTTP client tests (tests/http_client_cases.h): real HTTP on
// 127.0.0.1, with a listener beside it whose accept queue is full, so that a connect to it neither
// succeeds nor fails. The libcurl client's tests run it in their own process; the Windows client's
// tests under Wine reach it as the Linux program wf-http-test-server.
//
// Routes:
//   POST /echo       201, "X-Reply: yes", {"ok":true}
//   GET  /plain      "plain"
//   GET  /seen       the last request of /echo and /plain as JSON {method, target, body, headers}
//   GET  /status/N   status N with an HTML body
//   GET  /slow       answers after 5 s
//   GET  /steady     eight lines "line I\n", 120 ms apart
//   GET  /cut        a chunked body "one\ntwo\nthr", then the connection drops
//   GET  /stall      a chunked body "one\n", then nothing for 3 s, then the connection drops
//   GET  /short      9 of 100 announced bytes, then the connection drops
//   GET  /pieces     lines split across writes 30 ms apart, "\n" and "\r\n" ends, a last line without
//   GET  /lines      401 with the body "a\nb\nc\n"
//   POST /n          the request's body, after 5 ms
#pragma once
#include <memory>

namespace wf::test {

class HttpTestServer {
 public:
  // Listens on free loopback ports; throws std::runtime_error when it cannot.
  HttpTestServer();
  // Stops serving; handlers still waiting (/slow, /stall) end at once.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const;       // the server
  int full_port() const;  // the listener with a full accept queue

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wf::test
