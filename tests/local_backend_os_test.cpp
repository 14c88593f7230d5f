// The local backend's dealings with a POSIX system: the rights of the files that hold secrets, and
// the built program as a process of its own (its first line, set-plan, a taken port, SIGTERM).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
