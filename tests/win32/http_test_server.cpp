// wf-http-test-server: the loopback server of the HTTP client tests, as a Linux program of its own
// for the Windows client's tests under Wine (a Windows test binary cannot link this machine's
// cpp-httplib). It serves the same routes as the libcurl client's tests and keeps a listener whose
// accept queue is full, for connect time-outs.
//
//   wf-http-test-server PORT_FILE
//
// Writes "PORT FULL_PORT" to PORT_FILE once it listens, and serves until SIGTERM.
// GET /seen answers the last request of /echo, /plain and /n as JSON {method, target, body, headers}.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

httplib::Server* g_server = nullptr;
std::mutex g_mutex;
nlohmann::json g_seen = nlohmann::json::object();

void remember(const httplib::Request& req) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : req.headers) headers[k] = v;
  std::lock_guard lock(g_mutex);
  g_seen = {{"method", req.method}, {"target", req.target}, {"body", req.body}, {"headers", headers}};
}

// A listener with backlog 0 whose queue is filled by connections never accepted: further connects
// neither succeed nor fail.
int full_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  for (int i = 0; i < 8; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  httplib::Server s;
  g_server = &s;
  s.set_tcp_nodelay(true);
  s.set_keep_alive_timeout(1);
  std::signal(SIGTERM, [](int) { g_server->stop(); });
  std::signal(SIGINT, [](int) { g_server->stop(); });

  s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    remember(req);
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  s.Get("/plain", [](const httplib::Request& req, httplib::Response& res) {
    remember(req);
    res.set_content("plain", "text/plain");
  });
  s.Get("/seen", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g_mutex);
    res.set_content(g_seen.dump(), "application/json");
  });
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("<html>oops</html>", "text/html");
  });
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(5s);
    res.set_content("late", "text/plain");
  });
  s.Get("/steady", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 8; ++i) {
        if (i > 0) std::this_thread::sleep_for(120ms);
        const std::string line = "line " + std::to_string(i) + "\n";
        sink.write(line.data(), line.size());
      }
      sink.done();
      return true;
    });
  });
  s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("one\ntwo\nthr", 11);
      return false;
    });
  });
  s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("one\n", 4);
      std::this_thread::sleep_for(3s);
      return false;
    });
  });
  s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      return sink.write("only part", 9);
    });
  });
  s.Get("/pieces", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
      for (std::string piece : {"data: hel", "lo\r", "\nsecond\n\nthi", "rd\r\n", "", "last without end"}) {
        if (!piece.empty()) sink.write(piece.data(), piece.size());
        std::this_thread::sleep_for(30ms);
      }
      sink.done();
      return true;
    });
  });
  s.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("a\nb\nc\n", "text/plain");
  });
  s.Post("/n", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(5ms);
    res.set_content(req.body, "text/plain");
  });

  const int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  const int full = full_listener();
  const std::filesystem::path file = argv[1];
  {
    std::ofstream out(file.string() + ".tmp");
    out << port << " " << full << "\n";
  }
  std::filesystem::rename(file.string() + ".tmp", file);
  s.listen_after_bind();
  return 0;
}
