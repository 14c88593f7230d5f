// SPDX-License-Identifier: GPL-3.0-or-later
// The shared HttpClient cases (see http_client_cases.h), against support/http_test_server.h.
#include "http_client_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using wf::platform::HttpRequest;
using wf::platform::HttpStatusError;
using wf::platform::HttpStreamError;
using wf::platform::HttpTransportError;

namespace {

HttpRequest request(std::string url, std::chrono::milliseconds timeout = 2000ms) {
  HttpRequest r;
  r.url = std::move(url);
  r.connect_timeout = timeout;
  r.read_timeout = timeout;
  return r;
}

struct Streamed {
  std::vector<int> statuses;
  std::vector<std::string> lines;
};

class HttpClient : public testing::Test {
 protected:
  void SetUp() override {
    target = wf::test::http_client_target();
    ASSERT_GT(target.port, 0) << "no HTTP test server";
    client = target.make_client();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(target.port) + path;
  }

  Streamed stream(const HttpRequest& r, Streamed* into = nullptr) {
    Streamed local;
    Streamed& s = into ? *into : local;
    client->stream(
        r, [&](int status) { s.statuses.push_back(status); },
        [&](std::string_view line) { s.lines.emplace_back(line); });
    return s;
  }

  // The last request the server took at /echo or /plain: {method, target, body, headers}.
  nlohmann::json seen() { return nlohmann::json::parse(client->send(request(url("/seen"))).body); }

  static std::string header(const nlohmann::json& seen, const std::string& name) {
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    for (const auto& [k, v] : seen["headers"].items())
      if (lower(k) == lower(name)) return v.get<std::string>();
    return "<none>";
  }

  // The names of the headers that came over the wire, sorted (the server adds REMOTE_ and LOCAL_ ones).
  static std::vector<std::string> header_names(const nlohmann::json& seen) {
    std::vector<std::string> names;
    for (const auto& [k, v] : seen["headers"].items())
      if (!k.starts_with("REMOTE_") && !k.starts_with("LOCAL_")) names.push_back(k);
    std::sort(names.begin(), names.end());
    return names;
  }

  wf::test::HttpClientTarget target;
  std::unique_ptr<wf::platform::HttpClient> client;
};

}  // namespace

TEST_F(HttpClient, SendsMethodHeadersAndBodyExactly) {
  HttpRequest r = request(url("/echo?grant_type=password"));
  r.method = "POST";
  r.headers = {
      {"apikey", "key-123"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer t.o.k"}};
  r.body = "{\"email\":\"a@b.c\",\"password\":\" p\\u00e4ss \"}\n";
  const auto response = client->send(r);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "{\"ok\":true}");
  EXPECT_EQ(response.url, r.url);
  EXPECT_THAT(response.headers, testing::Contains(std::pair<std::string, std::string>("X-Reply", "yes")));
  auto s = seen();
  EXPECT_EQ(s["method"], "POST");
  EXPECT_EQ(s["target"], "/echo?grant_type=password");
  EXPECT_EQ(s["body"], r.body);
  EXPECT_EQ(header(s, "apikey"), "key-123");
  EXPECT_EQ(header(s, "Content-Type"), "application/json");
  EXPECT_EQ(header(s, "Authorization"), "Bearer t.o.k");
  EXPECT_EQ(header(s, "User-Agent"), "<none>");  // nothing of the client's own
  EXPECT_EQ(header(s, "Accept"), "<none>");
  EXPECT_EQ(header(s, "Expect"), "<none>");

  // A POST without a Content-Type of the caller's gets none of the client's either; a GET sends no body.
  r.headers = {{"User-Agent", "Own/1"}};
  r.body = "";
  client->send(r);
  s = seen();
  EXPECT_EQ(header(s, "Content-Type"), "<none>");
  EXPECT_EQ(header(s, "Content-Length"), "0");
  EXPECT_EQ(header(s, "User-Agent"), "Own/1");

  const auto plain = client->send(request(url("/plain")));
  s = seen();
  EXPECT_EQ(s["method"], "GET");
  EXPECT_EQ(s["body"], "");
  EXPECT_EQ(header(s, "Content-Type"), "<none>");
  EXPECT_EQ(plain.body, "plain");
}

// Only the caller's headers and what HTTP needs reach the server: nothing of the client's own.
TEST_F(HttpClient, SendsNoHeadersOfItsOwn) {
  auto with_stack_headers = [&](std::vector<std::string> names) {
    names.insert(names.end(), target.stack_headers.begin(), target.stack_headers.end());
    std::sort(names.begin(), names.end());
    return names;
  };
  client->send(request(url("/plain")));
  EXPECT_EQ(header_names(seen()), with_stack_headers({"Host"}));
  HttpRequest r = request(url("/echo"));
  r.method = "POST";
  r.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  r.body = "{}";
  const auto with_body = with_stack_headers({"Authorization", "Content-Length", "Content-Type", "Host"});
  client->send(r);
  EXPECT_EQ(header_names(seen()), with_body);
  stream(r);
  EXPECT_EQ(header_names(seen()), with_body);
}

TEST_F(HttpClient, StatusErrorsAreAnswersNotTransportFailures) {
  struct Case {
    int status;
    const char* message;  // empty: no error
  };
  for (const Case& c : {Case{200, ""}, Case{302, ""}, Case{399, ""}, Case{400, "400 Client Error for url: "},
                        Case{404, "404 Client Error for url: "}, Case{429, "429 Client Error for url: "},
                        Case{500, "500 Server Error for url: "}, Case{503, "503 Server Error for url: "}}) {
    SCOPED_TRACE(c.status);
    const std::string u = url("/status/" + std::to_string(c.status));
    const auto response = client->send(request(u));
    EXPECT_EQ(response.status, c.status);  // a 302 is not followed
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(wf::platform::raise_for_status(response));
      continue;
    }
    try {
      wf::platform::raise_for_status(response);
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.message + u);
    }
  }
}

TEST_F(HttpClient, ConnectionRefusedAndBadAddressesAreTransportFailures) {
  const std::string u = "http://127.0.0.1:" + std::to_string(wf::test::unused_loopback_port()) + "/x";
  try {
    client->send(request(u));
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1"));
    EXPECT_THAT(e.what(), HasSubstr(u));
  }
  EXPECT_THROW(stream(request(u)), HttpTransportError);
  for (const char* bad : {"", "ftp://127.0.0.1/x", "file:///C:/windows/win.ini", "not a url"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(client->send(request(bad)), HttpTransportError);
  }
}

TEST_F(HttpClient, ConnectTimeout) {
  HttpRequest r = request("http://127.0.0.1:" + std::to_string(target.full_port) + "/x");
  r.connect_timeout = 200ms;
  r.read_timeout = 5000ms;
  const auto started = std::chrono::steady_clock::now();
  try {
    client->send(r);
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(std::string(e.what()), "Connect timed out: no connection within 200 ms to url: " + r.url);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // the connect bound, not the read one
}

TEST_F(HttpClient, NoAnswerWithinTheReadTimeout) {
  const auto started = std::chrono::steady_clock::now();
  try {
    client->send(request(url("/slow"), 250ms));
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Read timed out"));
    EXPECT_THAT(e.what(), HasSubstr("250 ms"));
  }
  // It gave up on its own, long before the server would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // Before the headers the streamed form fails the same way, and on_status never runs.
  Streamed st;
  EXPECT_THROW(stream(request(url("/slow"), 250ms), &st), HttpTransportError);
  EXPECT_TRUE(st.statuses.empty());
}

TEST_F(HttpClient, SlowButSteadyAnswerOutlastsTheReadTimeout) {
  // About 840 ms in all, never more than 120 ms without data: a 400 ms read time-out holds.
  const auto st = stream(request(url("/steady"), 400ms));
  EXPECT_EQ(st.statuses, std::vector<int>{200});
  ASSERT_EQ(st.lines.size(), 8u);
  EXPECT_EQ(st.lines.front(), "line 0");
  EXPECT_EQ(st.lines.back(), "line 7");
  const auto whole = client->send(request(url("/steady"), 400ms));
  EXPECT_EQ(whole.body.size(), 8u * 7u);
}

TEST_F(HttpClient, BodyShortOfItsLengthIsATransportFailure) {
  // The connection drops after 9 of 100 announced bytes: a whole-body exchange has no response in hand.
  EXPECT_THROW(client->send(request(url("/short"))), HttpTransportError);
  Streamed st;
  EXPECT_THROW(stream(request(url("/short")), &st), HttpStreamError);
  EXPECT_EQ(st.statuses, std::vector<int>{200});
  EXPECT_TRUE(st.lines.empty());  // "only part" had no line end: not delivered as a line
}

TEST_F(HttpClient, StreamCutOrStalledMidBodyIsAStreamError) {
  Streamed stalled;
  try {
    stream(request(url("/stall"), 300ms), &stalled);
    FAIL() << "no error";
  } catch (const HttpStreamError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Read timed out"));
  }
  Streamed cut;
  if (target.lax_chunked_bodies) {
    // The client cannot tell a cut chunked body from a whole one there. Pinned so that a change in
    // the HTTP stack shows.
    EXPECT_TRUE(stalled.lines.empty());
    EXPECT_NO_THROW(stream(request(url("/cut")), &cut));
    return;
  }
  EXPECT_EQ(stalled.lines, std::vector<std::string>{"one"});
  EXPECT_THROW(stream(request(url("/cut")), &cut), HttpStreamError);
  EXPECT_EQ(cut.statuses, std::vector<int>{200});
  EXPECT_EQ(cut.lines, (std::vector<std::string>{"one", "two"}));  // the unfinished "thr" is not a line
  EXPECT_THROW(client->send(request(url("/cut"))), HttpTransportError);
}

TEST_F(HttpClient, LinesSplitAcrossNetworkReadsAreJoined) {
  const auto st = stream(request(url("/pieces")));
  EXPECT_EQ(st.lines, (std::vector<std::string>{"data: hello", "second", "", "third", "last without end"}));
}

TEST_F(HttpClient, CallbackExceptionsReachTheCallerUnchanged) {
  struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused") {}
  };
  int lines = 0;
  EXPECT_THROW(client->stream(
                   request(url("/lines")),
                   [](int status) {
                     if (status == 401) throw Refused();
                   },
                   [&](std::string_view) { ++lines; }),
               Refused);
  EXPECT_EQ(lines, 0);
  std::vector<std::string> got;
  EXPECT_THROW(client->stream(
                   request(url("/lines")), [](int) {},
                   [&](std::string_view l) {
                     got.emplace_back(l);
                     if (l == "b") throw Refused();
                   }),
               Refused);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST_F(HttpClient, OneClientServesManyThreadsAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        HttpRequest r = request(url("/n"));
        r.method = "POST";
        r.body = std::to_string(t * 100 + i);
        if (client->send(r).body == r.body) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}
