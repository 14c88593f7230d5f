// SPDX-License-Identifier: GPL-3.0-or-later
// The local backend's dealings with a POSIX system: the rights of the files that hold secrets, and
// the built program as a process of its own (its first line, set-plan, a taken port, SIGTERM).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "server.h"
#include "support/temp_dir.h"

using nlohmann::json;
using wf::test::TempDir;

namespace {

constexpr const char* kKey = "test-anon-key";

TEST(LocalBackendFiles, FilesWithSecretsAreOwnerOnlyFromTheStart) {
  // A folder that exists already, and a permissive umask: the files are still the owner's only.
  TempDir existing;
  const mode_t old_mask = ::umask(0);
  wf::local_backend::Options o;
  o.port = 0;
  o.data_dir = existing.str();
  o.anon_key = kKey;
  auto backend = std::make_unique<wf::local_backend::LocalBackend>(o);
  const int port = backend->start();
  httplib::Client cli("127.0.0.1", port);
  ASSERT_TRUE(cli.Post("/auth/v1/signup", {{"apikey", kKey}},
                       R"({"email":"quiet@example.org","password":"correct horse"})", "application/json"));
  ASSERT_TRUE(cli.Post("/auth/v1/recover", {{"apikey", kKey}}, R"({"email":"quiet@example.org"})",
                       "application/json"));
  ::umask(old_mask);
  for (const char* name : {"backend.sqlite3", "backend.sqlite3-wal", "outbox.txt"}) {
    struct stat st {};
    const auto p = existing.path() / name;
    if (std::string(name) == "backend.sqlite3-wal" && !std::filesystem::exists(p)) continue;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// ---------------------------------------------------------------- the program itself

// Runs the built program with arguments; gives its exit status and its standard output.
struct Finished {
  int status = -1;
  std::string out;
};

pid_t spawn(const std::vector<std::string>& args, int& out_fd) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    std::string bin = WF_LOCAL_BACKEND_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_fd = fds[0];
  return pid;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

Finished run(const std::vector<std::string>& args) {
  int fd = -1;
  pid_t pid = spawn(args, fd);
  Finished r;
  r.out = read_all(fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The port the program's first line names.
int first_line_port(int fd) {
  std::string first;
  for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) first += c;
  std::smatch m;
  if (!std::regex_search(first, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

int port_of(int sock, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int r = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len)
                     : ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
  return r == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : -1;
}

TEST(LocalBackendProgram, AnswersOnAKeptAliveConnectionAreNotHeldBack) {
  TempDir dir;
  int out = -1;
  pid_t pid = spawn({"--port", "0", "--data-dir", dir.str()}, out);
  ASSERT_GT(pid, 0);
  const int port = first_line_port(out);
  ASSERT_GT(port, 0);

  // Two requests on one kept-alive connection, both answered.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request =
      "GET /storage/v1/object/public/Wrenfold/latest.json HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    while (answer.find("}") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << answer;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  }

  // The program's end of that connection, borrowed from it, sends without Nagle's algorithm: small
  // answers do not wait for the client's delayed acknowledgement (about 40 ms each).
  const int me = port_of(client, false);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int target = std::stoi(entry.path().filename().string());
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    if (port_of(fd, false) == port && port_of(fd, true) == me) {
      int on = 0;
      socklen_t len = sizeof on;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
      EXPECT_NE(on, 0);
      ++checked;
    }
    ::close(fd);
  }
  ::close(pidfd);
  EXPECT_EQ(checked, 1);
  ::close(client);
  ::kill(pid, SIGTERM);
  read_all(out);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

TEST(LocalBackendProgram, ServesWithItsDefaultKeySetsPlansAndStopsOnSigterm) {
  TempDir dir;
  int fd = -1;
  pid_t pid = spawn({"--port", "0", "--data-dir", dir.str()}, fd);
  ASSERT_GT(pid, 0);
  // The first line names the port.
  std::string first;
  for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) first += c;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)"))) << first;
  const int port = std::stoi(m[1]);

  httplib::Client cli("127.0.0.1", port);
  const httplib::Headers key = {{"apikey", WRENFOLD_DEFAULT_ANON_KEY}};
  auto up = cli.Post("/auth/v1/signup", key, R"({"email":"ops@example.org","password":"correct horse"})",
                     "application/json");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  std::string token = json::parse(up->body)["access_token"];

  Finished set = run({"set-plan", "OPS@example.org", "premium", "--data-dir", dir.str()});
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_NE(set.out.find("premium"), std::string::npos);
  EXPECT_EQ(run({"set-plan", "nobody@example.org", "premium", "--data-dir", dir.str()}).status, 1);
  EXPECT_EQ(run({"set-plan", "ops@example.org", "platinum", "--data-dir", dir.str()}).status, 2);
  EXPECT_EQ(run({"--port", "70000"}).status, 2);

  httplib::Headers auth = key;
  auth.emplace("Authorization", "Bearer " + token);
  auto rows = cli.Get("/rest/v1/usage_daily?select=plan,tokens_used,day", auth);
  ASSERT_TRUE(rows);
  EXPECT_EQ(json::parse(rows->body)[0]["plan"], "premium");

  // A second server on the same port is refused with a message.
  Finished second = run({"--port", std::to_string(port), "--data-dir", dir.str()});
  EXPECT_EQ(second.status, 1);

  ::kill(pid, SIGTERM);
  std::string rest = read_all(fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_NE(rest.find("Stopping"), std::string::npos);
  // The log names requests, never tokens or passwords.
  EXPECT_NE(rest.find("POST /auth/v1/signup 200"), std::string::npos);
  EXPECT_EQ(rest.find(token), std::string::npos);
  EXPECT_EQ(rest.find("correct horse"), std::string::npos);
}

TEST(LocalBackendProgram, SecretsOfAnOrganisationsServicesNeverComeFromTheCommandLine) {
  TempDir dir;
  wf::test::ScopedEnv no_model_key("WRENFOLD_MODEL_KEY", nullptr);
  wf::test::ScopedEnv no_smtp_password("WRENFOLD_SMTP_PASSWORD", nullptr);
  const std::string key_file = (dir.path() / "model-key").string();
  wf::test::write_file(key_file, "sk-from-the-file\n");
  const std::string data = (dir.path() / "data").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } refused[] = {
      {"a model service without a model", {"--model-service", "http://127.0.0.1:9/v1"}},
      {"a model service without a key", {"--model-service", "http://127.0.0.1:9/v1", "--model", "m"}},
      {"a key file that is not there",
       {"--model-service", "http://127.0.0.1:9/v1", "--model", "m", "--model-key-file", data + "/none"}},
      {"model options without the service", {"--model", "m", "--model-key-file", key_file}},
      {"an SMTP address with a password in it", {"--smtp", "smtp://user:secret@127.0.0.1:9"}},
      {"an SMTP user without a password", {"--smtp", "smtp://127.0.0.1:9", "--smtp-user", "u"}},
      {"mail options without the server", {"--mail-from", "a@example.org"}},
      {"a database that is not PostgreSQL", {"--database", data + "/backend.sqlite3"}},
      {"a public address that is not http(s)", {"--public-url", "ftp://wrenfold.example.org"}},
      {"no password hashes at all", {"--hashes-at-once", "0"}},
      {"a count of hashes that is not a number", {"--hashes-at-once", "four"}},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--port", "0", "--data-dir", data});
    EXPECT_EQ(run(args).status, 2) << c.name;
  }

  // With the key in a file the backend starts, and the key is nowhere in what it says.
  int fd = -1;
  const pid_t pid = spawn({"--port", "0", "--data-dir", data, "--model-service", "http://127.0.0.1:9/v1",
                           "--model", "m", "--model-key-file", key_file, "--public-url",
                           "https://wrenfold.example.org/", "--hashes-at-once", "2"},
                          fd);
  ASSERT_GT(pid, 0);
  EXPECT_GT(first_line_port(fd), 0);
  ::kill(pid, SIGTERM);
  const std::string rest = read_all(fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(rest.find("sk-from-the-file"), std::string::npos);
}

}  // namespace
