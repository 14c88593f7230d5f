// The libcurl client against a real HTTP server on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http.h"
#include "platform/linux/curl_http.h"
#include "support/ports.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using wf::platform::HttpRequest;
using wf::platform::HttpStatusError;
using wf::platform::HttpStreamError;
using wf::platform::HttpTransportError;
using wf::platform::linux_os::CurlHttpClient;

namespace {

// A loopback server whose handlers the test writes; waits inside handlers end when it stops.
class TestServer {
 public:
  TestServer() {
    // Small writes leave at once instead of being held back to be merged, which the tests that
    // send a body piece by piece depend on.
    server.set_tcp_nodelay(true);
    // In seconds: an idle connection kept open for another request is given up after this, so it
    // cannot hold up the shutdown for long.
    server.set_keep_alive_timeout(1);
  }
  // The order matters: waiting handlers are woken first, then the server is stopped, then its
  // thread is joined. Without the wake-up a handler in a five-second pause would delay the join,
  // and without the join the handlers could outlive the mutex and condition variable they use.
  ~TestServer() {
    {
      // Setting the flag under the lock keeps a handler from checking it, finding it false and
      // then missing the notification.
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
    server.stop();
    // There is no thread if start was not called or could not bind.
    if (thread.joinable()) thread.join();
  }
  // Call it after the routes are registered. Binding comes before the thread starts, so the port
  // is known to url() by the time this returns.
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // The loop below then holds the test until the server reports that it is running, so that the
    // first request does not race its start.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Sleeps, or returns false early when the server stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, true when stopping, so the negation gives true after
    // a full pause. Handlers use false as their signal to abandon the body.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  httplib::Server server;
  int port = 0;
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex; the destructor sets it and nothing clears it.
  bool stopping = false;
  std::thread thread;
};

// One value bounds both connecting and reading; a test that must tell the two apart sets them
// itself. The method stays at its default, GET.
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

// When the stream throws, the return value is lost, so a test that wants to see what arrived
// before the failure passes its own object in "into".
Streamed stream(CurlHttpClient& client, const HttpRequest& r, Streamed* into = nullptr) {
  Streamed local;
  Streamed& s = into ? *into : local;
  // Both callbacks append, and each line is copied into a string of its own, so nothing here
  // relies on the view after the callback ends.
  client.stream(
      r, [&](int status) { s.statuses.push_back(status); },
      [&](std::string_view line) { s.lines.emplace_back(line); });
  return s;
}

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyExactly) {
  TestServer s;
  // The handler fills this before its response goes out, so once send has returned the test reads
  // the complete request.
  httplib::Request seen;
  s.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  s.server.Get("/plain", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.set_content("plain", "text/plain");
  });
  s.start();
  CurlHttpClient client;

  HttpRequest r = request(s.url("/echo?grant_type=password"));
  r.method = "POST";
  r.headers = {
      {"apikey", "key-123"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer t.o.k"}};
  // The blanks, the escape sequence and the final newline would show up any trimming or
  // re-encoding of the body.
  r.body = "{\"email\":\"a@b.c\",\"password\":\" p\\u00e4ss \"}\n";
  const auto response = client.send(r);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "{\"ok\":true}");
  EXPECT_EQ(response.url, r.url);
  EXPECT_THAT(response.headers, testing::Contains(std::pair<std::string, std::string>("X-Reply", "yes")));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo?grant_type=password");
  EXPECT_EQ(seen.body, r.body);
  EXPECT_EQ(seen.get_header_value("apikey"), "key-123");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer t.o.k");
  // libcurl can add "Expect: 100-continue" to a POST by itself and then wait for an interim answer
  // before it sends the body.
  EXPECT_FALSE(seen.has_header("Expect"));

  // A POST without a Content-Type of the caller's gets none of libcurl's either; a GET sends no body.
  r.headers = {};
  r.body = "";
  client.send(r);
  EXPECT_FALSE(seen.has_header("Content-Type"));
  // The empty body is still announced with a length, so the server knows that nothing follows.
  EXPECT_EQ(seen.get_header_value("Content-Length"), "0");

  const auto plain = client.send(request(s.url("/plain")));
  EXPECT_EQ(seen.method, "GET");
  EXPECT_TRUE(seen.body.empty());
  EXPECT_FALSE(seen.has_header("Content-Type"));
  EXPECT_EQ(plain.body, "plain");
}

// Only the caller's headers and what HTTP needs reach the server: nothing of the client's own.
TEST(HttpClient, SendsNoHeadersOfItsOwn) {
  TestServer s;
  std::vector<std::string> names;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    names.clear();
    // httplib adds the REMOTE_ and LOCAL_ entries to the request itself; they did not come from
    // the client and are left out.
    for (const auto& [name, value] : req.headers)
      if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) names.push_back(name);
    std::sort(names.begin(), names.end());
    res.set_content("{}", "application/json");
  };
  s.server.Get("/manifest", record);
  s.server.Post("/correct", record);
  s.start();
  CurlHttpClient client;
  client.send(request(s.url("/manifest")));
  EXPECT_EQ(names, (std::vector<std::string>{"Host"}));
  HttpRequest r = request(s.url("/correct"));
  r.method = "POST";
  r.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  r.body = "{}";
  client.send(r);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host"}));
  Streamed st;
  // The streamed form must build the same request as send, hence the same list of names again.
  stream(client, r, &st);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host"}));
}

TEST(HttpClient, StatusErrorsAreAnswersNotTransportFailures) {
  TestServer s;
  s.server.Get(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    // The path picks the status, so one route serves the whole table. No Location header is set,
    // which leaves the 302 as a plain answer.
    res.status = std::stoi(req.matches[1]);
    res.set_content("<html>oops</html>", "text/html");
  });
  s.start();
  CurlHttpClient client;
  struct Case {
    int status;
    const char* message;  // empty: no error
  };
  // 399 and 400 lie on either side of the limit where raise_for_status begins to throw; from 500
  // on the wording changes from Client to Server.
  for (const Case& c : {Case{200, ""}, Case{302, ""}, Case{399, ""}, Case{400, "400 Client Error for url: "},
                        Case{404, "404 Client Error for url: "}, Case{429, "429 Client Error for url: "},
                        Case{500, "500 Server Error for url: "}, Case{503, "503 Server Error for url: "}}) {
    SCOPED_TRACE(c.status);
    const std::string url = s.url("/status/" + std::to_string(c.status));
    // Even a 500 comes back from send as a response; turning it into an exception is left to
    // raise_for_status.
    const auto response = client.send(request(url));
    EXPECT_EQ(response.status, c.status);
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(wf::platform::raise_for_status(response));
      continue;
    }
    try {
      wf::platform::raise_for_status(response);
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.message + url);
    }
  }
}

TEST(HttpClient, ConnectionRefusedIsATransportFailure) {
  CurlHttpClient client;
  // Nothing listens on this port, so the kernel refuses the connection at once and no time-out is
  // involved.
  const std::string url = "http://127.0.0.1:" + std::to_string(wf::test::unused_loopback_port()) + "/x";
  try {
    client.send(request(url));
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1"));
    EXPECT_THAT(e.what(), HasSubstr(url));
  }
  // The streamed form reports the same type here, because HttpStreamError is for failures after
  // the answer has begun.
  EXPECT_THROW(stream(client, request(url)), HttpTransportError);
}

// A listening socket whose accept queue is full: the kernel drops further connection attempts, so a
// connect neither succeeds nor fails until the client gives up.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one and getsockname below reads it back
    // into addr, which the fillers then connect to.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Even with a backlog of 0 Linux queues a connection or so; eight attempts are more than
    // enough to fill that.
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, because a connect to the full queue would otherwise hang this constructor.
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    // Gives the handshakes time to finish, so that the queue is full before the test makes its own
    // attempt.
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port = 0;

 private:
  int fd_ = -1;
  // Kept open until the destructor; nothing accepts them, so the queue does not drain.
  std::vector<int> fillers_;
};

TEST(HttpClient, ConnectTimeout) {
  FullListener full;
  CurlHttpClient client;
  HttpRequest r = request("http://127.0.0.1:" + std::to_string(full.port) + "/x");
  // The two bounds lie far apart so that the elapsed time tells which one fired: the 4 s limit
  // below is well over 200 ms but under the 5000 ms read time-out.
  r.connect_timeout = 200ms;
  r.read_timeout = 5000ms;
  const auto started = std::chrono::steady_clock::now();
  try {
    client.send(r);
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(std::string(e.what()), "Connect timed out: no connection within 200 ms to url: " + r.url);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // the connect bound, not the read one
}

TEST(HttpClient, NoAnswerWithinTheReadTimeout) {
  TestServer s;
  s.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The content is set after the pause, so not even the headers leave within the client's 250
    // ms.
    s.pause(5s);
    res.set_content("late", "text/plain");
  });
  s.start();
  CurlHttpClient client;
  const auto started = std::chrono::steady_clock::now();
  try {
    client.send(request(s.url("/slow"), 250ms));
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Read timed out"));
    EXPECT_THAT(e.what(), HasSubstr("250 ms"));
  }
  // It gave up on its own, long before the server would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // Before the headers the streamed form fails the same way, and on_status never runs.
  Streamed st;
  EXPECT_THROW(stream(client, request(s.url("/slow"), 250ms), &st), HttpTransportError);
  EXPECT_TRUE(st.statuses.empty());
}

TEST(HttpClient, SlowButSteadyAnswerOutlastsTheReadTimeout) {
  TestServer s;
  auto steady = [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 8; ++i) {
        // The first line goes out without a pause; seven pauses follow. A false return drops the
        // connection if the server is stopping.
        if (i > 0 && !s.pause(120ms)) return false;
        const std::string line = "line " + std::to_string(i) + "\n";
        sink.write(line.data(), line.size());
      }
      // Ends the chunked body properly; without it the client could not tell a complete answer
      // from a cut one.
      sink.done();
      return true;
    });
  };
  s.server.Get("/steady", steady);
  s.start();
  CurlHttpClient client;
  // About 840 ms in all, never more than 120 ms without data: a 400 ms read time-out holds.
  const auto st = stream(client, request(s.url("/steady"), 400ms));
  EXPECT_EQ(st.statuses, std::vector<int>{200});
  ASSERT_EQ(st.lines.size(), 8u);
  EXPECT_EQ(st.lines.front(), "line 0");
  EXPECT_EQ(st.lines.back(), "line 7");
  const auto whole = client.send(request(s.url("/steady"), 400ms));
  // Each "line N" with its newline is 7 bytes, and there are 8 of them: 56 in all.
  EXPECT_EQ(whole.body.size(), 8u * 7u);
}

TEST(HttpClient, StreamCutOrStalledMidBodyIsAStreamError) {
  TestServer s;
  s.server.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      // 4 + 4 + 3 bytes: two finished lines and the start of a third. As done() is not called, the
      // closing chunk is missing and the client can tell that the body was cut.
      sink.write("one\ntwo\nthr", 11);
      return false;  // the connection is dropped here
    });
  });
  s.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("one\n", 4);
      s.pause(5s);
      return false;
    });
  });
  s.server.Get("/short", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The header promises 100 bytes. The first call, at offset 0,
                               // delivers 9; the next comes with offset 9 and gives up.
                               if (offset > 0) return false;
                               return sink.write("only part", 9);
                             });
  });
  s.start();
  CurlHttpClient client;

  Streamed cut;
  // The status had already been delivered, so the failure is a stream error, not a transport one.
  EXPECT_THROW(stream(client, request(s.url("/cut")), &cut), HttpStreamError);
  EXPECT_EQ(cut.statuses, std::vector<int>{200});
  EXPECT_EQ(cut.lines, (std::vector<std::string>{"one", "two"}));  // the unfinished "thr" is not a line

  Streamed stalled;
  try {
    stream(client, request(s.url("/stall"), 300ms), &stalled);
    FAIL() << "no error";
  } catch (const HttpStreamError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Read timed out"));
  }
  // The line sent before the stall reached the callback and is not taken back by the error.
  EXPECT_EQ(stalled.lines, std::vector<std::string>{"one"});

  // A whole-body exchange that loses its connection has no response in hand.
  EXPECT_THROW(client.send(request(s.url("/short"))), HttpTransportError);
}

TEST(HttpClient, LinesSplitAcrossNetworkReadsAreJoined) {
  TestServer s;
  s.server.Get("/pieces", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
      // The pieces break inside a word, between a carriage return and its line feed, and after a
      // blank line. "lo\r" followed by "\nsecond" must give "data: hello" and "second" with no
      // empty line between them, while the real blank line is kept as "".
      for (std::string piece : {"data: hel", "lo\r", "\nsecond\n\nthi", "rd\r\n", "", "last without end"}) {
        // In chunked coding a chunk of length zero marks the end of the body, so the empty piece
        // is not written and only adds a pause.
        if (!piece.empty()) sink.write(piece.data(), piece.size());
        // The pause makes the pieces likely to arrive in separate reads, which is the case under
        // test.
        if (!s.pause(30ms)) return false;
      }
      sink.done();
      return true;
    });
  });
  s.start();
  CurlHttpClient client;
  const auto st = stream(client, request(s.url("/pieces")));
  // The last piece has no newline, yet it counts as a line because the body ended properly; the
  // unfinished "thr" of the cut stream did not.
  EXPECT_EQ(st.lines, (std::vector<std::string>{"data: hello", "second", "", "third", "last without end"}));
}

TEST(HttpClient, CallbackExceptionsReachTheCallerUnchanged) {
  TestServer s;
  s.server.Get("/lines", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("a\nb\nc\n", "text/plain");
  });
  s.start();
  CurlHttpClient client;
  // A type local to this test, unknown to the client: catching it shows that the exception came
  // through as it was thrown, not wrapped in one of the client's own.
  struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused") {}
  };
  int lines = 0;
  EXPECT_THROW(client.stream(
                   request(s.url("/lines")),
                   [](int status) {
                     if (status == 401) throw Refused();
                   },
                   [&](std::string_view) { ++lines; }),
               Refused);
  // An exception from on_status ends the exchange before a single line is handed out.
  EXPECT_EQ(lines, 0);
  std::vector<std::string> got;
  // The status is 401 again, but this callback ignores it and the lines still arrive: stream
  // leaves the judgement of a status to on_status.
  EXPECT_THROW(client.stream(
                   request(s.url("/lines")), [](int) {},
                   [&](std::string_view l) {
                     got.emplace_back(l);
                     if (l == "b") throw Refused();
                   }),
               Refused);
  // "b" is recorded before the throw; "c" was in the same body but is not delivered afterwards.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  TestServer s;
  s.server.Post("/n", [&](const httplib::Request& req, httplib::Response& res) {
    // Holds each answer briefly so that requests from different threads overlap.
    s.pause(5ms);
    res.set_content(req.body, "text/plain");
  });
  s.start();
  CurlHttpClient client;
  // Counted from eight threads at once, hence atomic.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        HttpRequest r = request(s.url("/n"));
        r.method = "POST";
        // Every body is different, since i stays below 100: thread 7 sends 700 to 709. An answer
        // delivered to the wrong thread would therefore not match.
        r.body = std::to_string(t * 100 + i);
        if (client.send(r).body == r.body) ++good;
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads with 10 requests each; a single mixed-up answer lowers the count.
  EXPECT_EQ(good.load(), 80);
}
