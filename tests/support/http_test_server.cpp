// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace wf::test {

// Serves canned loopback HTTP responses from a background thread and keeps a second listening
// socket beside it whose queue is stuffed. The constructor registers the routes, binds, fills the
// second listener and only then starts the serving thread, returning once the server reports that
// it runs. Handlers run on the server's own threads, so the record of the last request and the
// stop flag share one mutex. Timed waits in handlers go through pause, which lets the destructor
// wake them and join without sitting out the delay.
struct HttpTestServer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  nlohmann::json seen = nlohmann::json::object();

  int full_fd = -1;
  int full_port = 0;
  std::vector<int> fillers;

  // Sleeps, or returns false early when the server stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The predicate's value comes back from wait_for, so a full sleep gives true. A stop flagged
    // before the call returns false without sleeping.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void remember(const httplib::Request& req) {
    nlohmann::json headers = nlohmann::json::object();
    // A header name sent more than once keeps only the value visited last.
    for (const auto& [name, value] : req.headers) headers[name] = value;
    std::lock_guard lock(mutex);
    seen = {{"method", req.method}, {"target", req.target}, {"body", req.body}, {"headers", headers}};
  }

  void add_routes();
  void open_full_listener();
};

void HttpTestServer::State::add_routes() {
  server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
    remember(req);
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  server.Get("/plain", [this](const httplib::Request& req, httplib::Response& res) {
    remember(req);
    res.set_content("plain", "text/plain");
  });
  server.Get("/seen", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.set_content(seen.dump(), "application/json");
  });
  server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("<html>oops</html>", "text/html");
  });
  server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    pause(5s);
    res.set_content("late", "text/plain");
  });
  server.Get("/steady", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 8; ++i) {
        // No pause before the first line, so eight lines take seven gaps, about 840 ms.
        if (i > 0 && !pause(120ms)) return false;
        const std::string line = "line " + std::to_string(i) + "\n";
        sink.write(line.data(), line.size());
      }
      sink.done();
      return true;
    });
  });
  server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("one\ntwo\nthr", 11);
      return false;  // the connection is dropped here
    });
  });
  server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
      sink.write("one\n", 4);
      pause(3s);
      return false;
    });
  });
  server.Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // The provider is called again while bytes are owed: the first call at offset 0 writes 9 of
      // 100, the next arrives with offset 9 and aborts.
      if (offset > 0) return false;
      return sink.write("only part", 9);
    });
  });
  server.Get("/pieces", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
      // Joined, the pieces read "data: hello", "second", an empty line, "third" and "last without
      // end". The first line's "\r" and "\n" travel in separate writes. The empty piece writes
      // nothing and only doubles the silence before the last one to 60 ms.
      for (std::string piece : {"data: hel", "lo\r", "\nsecond\n\nthi", "rd\r\n", "", "last without end"}) {
        if (!piece.empty()) sink.write(piece.data(), piece.size());
        if (!pause(30ms)) return false;
      }
      sink.done();
      return true;
    });
  });
  server.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("a\nb\nc\n", "text/plain");
  });
  server.Post("/n", [this](const httplib::Request& req, httplib::Response& res) {
    pause(5ms);
    res.set_content(req.body, "text/plain");
  });
}

// A listener with backlog 0 whose queue is filled by connections never accepted: the kernel drops
// further connection attempts.
void HttpTestServer::State::open_full_listener() {
  full_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (full_fd < 0 || ::bind(full_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(full_fd, 0) != 0 || ::getsockname(full_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("the HTTP test server has no listener for connect time-outs");
  full_port = ntohs(addr.sin_port);
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because a blocking connect would hang here once the queue is full. The sockets
    // stay open until the destructor, since they are what occupies the queue.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(50ms);
}

HttpTestServer::HttpTestServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.server.set_tcp_nodelay(true);
  s.server.set_keep_alive_timeout(1);
  s.add_routes();
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("the HTTP test server found no free loopback port");
  // Must come before the thread starts: an exception thrown with a joinable std::thread member
  // would end the process through std::terminate.
  s.open_full_listener();
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(1ms);
}

HttpTestServer::~HttpTestServer() {
  State& s = *state_;
  {
    // Setting the flag under the mutex keeps a handler from missing the wake-up between testing it
    // and going to sleep. This precedes the join, which would otherwise wait up to 5 s for /slow.
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.cv.notify_all();
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
  for (int c : s.fillers) ::close(c);
  if (s.full_fd >= 0) ::close(s.full_fd);
}

int HttpTestServer::port() const {
  return state_->port;
}

int HttpTestServer::full_port() const {
  return state_->full_port;
}

}  // namespace wf::test
