// The WinHTTP client against a real loopback server: the cases of the libcurl client's tests, with
// the server (wf-http-test-server, started by the Wine suite) as a Linux process beside Wine.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/http.h"
#include "platform/win32/winhttp_client.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using wf::platform::HttpRequest;
using wf::platform::HttpStatusError;
using wf::platform::HttpStreamError;
using wf::platform::HttpTransportError;
using wf::platform::win32::WinHttpClient;

namespace {

// "PORT FULL_PORT" from the suite: the test server and its listener with a full accept queue.
std::pair<int, int> server_ports() {
  const char* v = std::getenv("WF_HTTP_TEST_SERVER");
  // Without the variable the port is 0, which SetUp reports as a failure before any request is
  // made.
  if (!v) return {0, 0};
  int port = 0, full = 0;
  std::sscanf(v, "%d %d", &port, &full);
  return {port, full};
}

std::string url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server_ports().first) + path;
}

// One value sets both timeouts. A test that must tell them apart overrides the fields afterwards.
HttpRequest request(std::string u, std::chrono::milliseconds timeout = 2000ms) {
  HttpRequest r;
  r.url = std::move(u);
  r.connect_timeout = timeout;
  r.read_timeout = timeout;
  return r;
}

struct Streamed {
  std::vector<int> statuses;
  std::vector<std::string> lines;
};

// When the client throws, the return value is lost. Passing `into` lets a test see which statuses
// and lines arrived before the failure.
Streamed stream(WinHttpClient& client, const HttpRequest& r, Streamed* into = nullptr) {
  Streamed local;
  Streamed& s = into ? *into : local;
  client.stream(
      r, [&](int status) { s.statuses.push_back(status); },
      [&](std::string_view line) { s.lines.emplace_back(line); });
  return s;
}

// Asks the server what it received last, so call it directly after the request under test.
nlohmann::json seen(WinHttpClient& client) {
  return nlohmann::json::parse(client.send(request(url("/seen"))).body);
}

std::string header(const nlohmann::json& seen, const std::string& name) {
  for (const auto& [k, v] : seen["headers"].items())
    if (_stricmp(k.c_str(), name.c_str()) == 0) return v.get<std::string>();
  return "<none>";
}

bool running_under_wine() {
  // Wine's ntdll exports this function and the one in Windows does not.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A loopback port on which nothing listens.
int closed_port() {
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back. Closing the socket leaves the port with no listener.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

class WinHttp : public testing::Test {
 protected:
  // Winsock must be started before closed_port() can use its plain socket calls.
  static void SetUpTestSuite() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  void SetUp() override { ASSERT_GT(server_ports().first, 0) << "WF_HTTP_TEST_SERVER is not set"; }
  WinHttpClient client;
};

}  // namespace

TEST_F(WinHttp, SendsMethodHeadersAndBodyExactly) {
  HttpRequest r = request(url("/echo?grant_type=password"));
  r.method = "POST";
  r.headers = {
      {"apikey", "key-123"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer t.o.k"}};
  // The spaces inside the password, the escape sequence kept as plain characters and the final
  // line break would each expose trimming or re-encoding on the way.
  r.body = "{\"email\":\"a@b.c\",\"password\":\" p\\u00e4ss \"}\n";
  const auto response = client.send(r);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "{\"ok\":true}");
  EXPECT_EQ(response.url, r.url);
  EXPECT_THAT(response.headers, testing::Contains(std::pair<std::string, std::string>("X-Reply", "yes")));
  auto s = seen(client);
  EXPECT_EQ(s["method"], "POST");
  EXPECT_EQ(s["target"], "/echo?grant_type=password");
  EXPECT_EQ(s["body"], r.body);
  EXPECT_EQ(header(s, "apikey"), "key-123");
  EXPECT_EQ(header(s, "Content-Type"), "application/json");
  EXPECT_EQ(header(s, "Authorization"), "Bearer t.o.k");
  EXPECT_EQ(header(s, "User-Agent"), "<none>");  // nothing of the client's own
  EXPECT_EQ(header(s, "Accept"), "<none>");
  EXPECT_EQ(header(s, "Expect"), "<none>");

  // A POST without a Content-Type of the caller's gets none; a GET sends no body.
  r.headers = {{"User-Agent", "Own/1"}};
  // An empty POST must still announce a length of 0.
  r.body = "";
  client.send(r);
  s = seen(client);
  EXPECT_EQ(header(s, "Content-Type"), "<none>");
  EXPECT_EQ(header(s, "Content-Length"), "0");
  EXPECT_EQ(header(s, "User-Agent"), "Own/1");

  // A fresh request on the same client: neither the method nor the headers of the previous one may
  // carry over.
  const auto plain = client.send(request(url("/plain")));
  s = seen(client);
  EXPECT_EQ(s["method"], "GET");
  EXPECT_EQ(s["body"], "");
  EXPECT_EQ(header(s, "Content-Type"), "<none>");
  EXPECT_EQ(plain.body, "plain");
}

TEST_F(WinHttp, StatusErrorsAreAnswersNotTransportFailures) {
  struct Case {
    int status;
    const char* message;  // empty: no error
  };
  // The values sit on both sides of the limits: 399 passes and 400 is the first error, while the
  // wording changes from "Client" to "Server" at 500.
  for (const Case& c : {Case{200, ""}, Case{302, ""}, Case{399, ""}, Case{400, "400 Client Error for url: "},
                        Case{404, "404 Client Error for url: "}, Case{429, "429 Client Error for url: "},
                        Case{500, "500 Server Error for url: "}, Case{503, "503 Server Error for url: "}}) {
    SCOPED_TRACE(c.status);
    const std::string u = url("/status/" + std::to_string(c.status));
    // send() returns normally even for a 404 or 503. Only raise_for_status() turns the status into
    // an exception.
    const auto response = client.send(request(u));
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

TEST_F(WinHttp, ConnectionRefusedAndBadAddressesAreTransportFailures) {
  const std::string u = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  try {
    client.send(request(u));
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1"));
    EXPECT_THAT(e.what(), HasSubstr(u));
  }
  // Nothing was answered, so streaming fails with the same error type as a plain send.
  EXPECT_THROW(stream(client, request(u)), HttpTransportError);
  // An empty address, two schemes that aren't HTTP and text that is no URL must all end in the
  // client's own error type.
  for (const char* bad : {"", "ftp://127.0.0.1/x", "file:///C:/windows/win.ini", "not a url"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(client.send(request(bad)), HttpTransportError);
  }
}

TEST_F(WinHttp, ConnectTimeout) {
  // This listener's accept queue is full, so the attempt hangs instead of being refused, and only
  // the connect timeout can end it.
  HttpRequest r = request("http://127.0.0.1:" + std::to_string(server_ports().second) + "/x");
  r.connect_timeout = 200ms;
  r.read_timeout = 5000ms;
  const auto started = std::chrono::steady_clock::now();
  try {
    client.send(r);
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(std::string(e.what()), "Connect timed out: no connection within 200 ms to url: " + r.url);
  }
  // The bound lies between the two timeouts: waiting for the 5000 ms read timeout would exceed it,
  // while 200 ms leaves ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // the connect bound, not the read one
}

TEST_F(WinHttp, NoAnswerWithinTheReadTimeout) {
  const auto started = std::chrono::steady_clock::now();
  try {
    client.send(request(url("/slow"), 250ms));
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Read timed out"));
    EXPECT_THAT(e.what(), HasSubstr("250 ms"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  Streamed st;
  EXPECT_THROW(stream(client, request(url("/slow"), 250ms), &st), HttpTransportError);
  // The wait ended before any answer, so the status callback must not have run.
  EXPECT_TRUE(st.statuses.empty());
}

TEST_F(WinHttp, SlowButSteadyAnswerOutlastsTheReadTimeout) {
  // The read timeout limits each wait for data, not the whole answer, so eight lines sent steadily
  // may take longer than 400 ms in total.
  const auto st = stream(client, request(url("/steady"), 400ms));
  EXPECT_EQ(st.statuses, std::vector<int>{200});
  ASSERT_EQ(st.lines.size(), 8u);
  EXPECT_EQ(st.lines.front(), "line 0");
  EXPECT_EQ(st.lines.back(), "line 7");
  const auto whole = client.send(request(url("/steady"), 400ms));
  EXPECT_EQ(whole.body.size(), 8u * 7u);
}

TEST_F(WinHttp, BodyShortOfItsLengthIsATransportFailure) {
  // The connection drops after 9 of 100 announced bytes.
  EXPECT_THROW(client.send(request(url("/short"))), HttpTransportError);
  Streamed st;
  EXPECT_THROW(stream(client, request(url("/short")), &st), HttpStreamError);
  // The headers arrived intact, so the status was already reported when the body failed. Callers
  // must expect an error after a good status.
  EXPECT_EQ(st.statuses, std::vector<int>{200});
  EXPECT_TRUE(st.lines.empty());  // "only part" had no line end: not delivered as a line
}

TEST_F(WinHttp, StreamCutOrStalledMidBodyIsAStreamError) {
  Streamed stalled;
  try {
    stream(client, request(url("/stall"), 300ms), &stalled);
    FAIL() << "no error";
  } catch (const HttpStreamError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Read timed out"));
  }
  Streamed cut;
  if (running_under_wine()) {
    // Wine's WinHTTP hands a chunk over only once the next one has begun, and reads a chunked body
    // whose connection drops before the last chunk as a clean end; WinHTTP gives the client no way
    // to tell. Pinned here so that a change in Wine shows; Windows itself takes the strict branch.
    EXPECT_TRUE(stalled.lines.empty());
    EXPECT_NO_THROW(stream(client, request(url("/cut")), &cut));
    return;
  }
  // The line received before the stall was delivered at once, not held back until the failure.
  EXPECT_EQ(stalled.lines, std::vector<std::string>{"one"});
  EXPECT_THROW(stream(client, request(url("/cut")), &cut), HttpStreamError);
  EXPECT_EQ(cut.statuses, std::vector<int>{200});
  EXPECT_EQ(cut.lines, (std::vector<std::string>{"one", "two"}));  // the unfinished "thr" is not a line
  // A plain send has handed nothing to its caller yet, so the same cut is reported as a transport
  // failure and no partial body is returned.
  EXPECT_THROW(client.send(request(url("/cut"))), HttpTransportError);
}

TEST_F(WinHttp, LinesSplitAcrossNetworkReadsAreJoined) {
  const auto st = stream(client, request(url("/pieces")));
  // Blank lines are kept as empty strings. Text after the last line break is delivered here
  // because the body ended properly, whereas a body that breaks off drops it.
  EXPECT_EQ(st.lines, (std::vector<std::string>{"data: hello", "second", "", "third", "last without end"}));
}

TEST_F(WinHttp, CallbackExceptionsReachTheCallerUnchanged) {
  // A local type the client can't know, so catching it shows that the exception was neither
  // wrapped nor replaced.
  struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused") {}
  };
  int lines = 0;
  EXPECT_THROW(client.stream(
                   request(url("/lines")),
                   [](int status) {
                     // Fires only if the server answers this path with 401. Throwing here must
                     // also keep every line from being delivered.
                     if (status == 401) throw Refused();
                   },
                   [&](std::string_view) { ++lines; }),
               Refused);
  EXPECT_EQ(lines, 0);
  std::vector<std::string> got;
  EXPECT_THROW(client.stream(
                   request(url("/lines")), [](int) {},
                   [&](std::string_view l) {
                     got.emplace_back(l);
                     if (l == "b") throw Refused();
                   }),
               Refused);
  // Lines stop at the one whose callback threw, even if more had already been received.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST_F(WinHttp, OneClientServesManyThreadsAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        HttpRequest r = request(url("/n"));
        r.method = "POST";
        // Each body is unique: thread 7, round 9 sends "709", and rounds stay below 100, so
        // threads never share a number. An answer handed to the wrong thread would therefore not
        // match.
        r.body = std::to_string(t * 100 + i);
        if (client.send(r).body == r.body) ++good;
      }
    });
  for (auto& t : threads) t.join();
  // Eight threads with ten requests each. A lost or mixed-up answer leaves the count short.
  EXPECT_EQ(good.load(), 80);
}
