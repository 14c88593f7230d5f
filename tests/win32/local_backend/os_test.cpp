// SPDX-License-Identifier: GPL-3.0-or-later
// The local backend's dealings with Windows: owner-only access lists on the files that hold secrets,
// and the built program as a process of its own, started as the app starts it (beside the test,
// --port, no window), with a data folder whose name is not ASCII, stopped by Ctrl+Break or by
// terminating it.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "encoding.h"
#include "platform/user_folders.h"
#include "platform/win32_os/win32_text.h"
#include "resources.h"
#include "server.h"
#include "speech.h"
#include "support/temp_dir.h"
#include "win32/access_list.h"

using nlohmann::json;
using wf::test::access_of;
using wf::test::current_user_sid;
using wf::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "test-anon-key";

void make_secrets(const fs::path& data_dir) {
  wf::local_backend::Options o;
  o.port = 0;
  o.data_dir = data_dir;
  o.anon_key = kKey;
  wf::local_backend::LocalBackend backend(o);
  httplib::Client cli("127.0.0.1", backend.start());
  ASSERT_TRUE(cli.Post("/auth/v1/signup", {{"apikey", kKey}},
                       R"({"email":"quiet@example.org","password":"correct horse"})", "application/json"));
  ASSERT_TRUE(cli.Post("/auth/v1/recover", {{"apikey", kKey}}, R"({"email":"quiet@example.org"})",
                       "application/json"));
}

TEST(LocalBackendFiles, FilesWithSecretsAreOwnerOnlyFromTheStart) {
  const std::wstring me = current_user_sid();
  ASSERT_FALSE(me.empty());
  // A data folder the backend makes (its files inherit its list, the journal too), and one that
  // exists already (the database and the mails are still narrowed to the owner).
  TempDir made, existing;
  struct Case {
    fs::path dir;
    std::vector<const char*> names;
  };
  for (const Case& c :
       {Case{made.path() / "data", {".", "backend.sqlite3", "backend.sqlite3-wal", "outbox.txt"}},
        Case{existing.path(), {"backend.sqlite3", "outbox.txt"}}}) {
    make_secrets(c.dir);
    for (const char* name : c.names) {
      ASSERT_TRUE(fs::exists(c.dir / name) || std::string(name) == "backend.sqlite3-wal") << name;
      if (!wf::test::system_keeps_access_lists()) continue;
      const fs::path p = c.dir / name;
      if (std::string(name) == "backend.sqlite3-wal" && !fs::exists(p)) continue;
      const auto a = access_of(p);
      ASSERT_TRUE(a.read) << p.string();
      EXPECT_FALSE(a.allowed.empty()) << p.string();
      for (const auto& sid : a.allowed) EXPECT_EQ(sid, me) << p.string();
      if (std::string(name) != "backend.sqlite3-wal") {
        EXPECT_TRUE(a.is_protected) << p.string();
      }
    }
  }
}

// ---------------------------------------------------------------- the program itself

fs::path backend_exe() {
  return wf::platform::executable_dir() / "wrenfold-local-backend.exe";
}

std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  for (wchar_t c : arg) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  // A trailing backslash would escape the closing quote.
  if (!arg.empty() && arg.back() == L'\\') out += L'\\';
  return out + L"\"";
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A console for this test to share with the program (a test run from a pipe has none). The test's
// own standard handles stay as they are.
void have_console() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
               err = GetStdHandle(STD_ERROR_HANDLE);
  if (AllocConsole()) {
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
  }
}

// How the program is started: as the app starts it (no console window), or sharing this test's
// console in a process group of its own, so that a Ctrl+Break sent to the group reaches it alone.
enum class Console { none, shared };

// The program, started with its output (both streams) in a pipe.
class Program {
 public:
  explicit Program(const std::vector<std::wstring>& args, Console console = Console::none,
                   const fs::path& exe = backend_exe()) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_.h, &write_end, &inherit, 0)) return;
    Handle w{write_end};
    SetHandleInformation(read_.h, HANDLE_FLAG_INHERIT, 0);
    std::wstring cmd = quoted(exe.wstring());
    for (const auto& a : args) cmd += L" " + quoted(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = w.h;
    si.hStdError = w.h;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                       console == Console::none ? CREATE_NO_WINDOW : CREATE_NEW_PROCESS_GROUP, nullptr,
                       nullptr, &si, &pi)) {
      process_.h = pi.hProcess;
      id_ = pi.dwProcessId;
      CloseHandle(pi.hThread);
    }
  }
  ~Program() {
    if (process_.h) TerminateProcess(process_.h, 1);
  }
  bool started() const { return process_.h != nullptr; }
  DWORD id() const { return id_; }
  HANDLE process() const { return process_.h; }

  std::string line() {
    std::string out;
    char c = 0;
    DWORD n = 0;
    while (ReadFile(read_.h, &c, 1, &n, nullptr) && n == 1 && c != '\n') out += c;
    return out;
  }
  std::string rest() {
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_.h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
  }
  // The exit code once it has ended (within `ms`), else -1.
  int wait(DWORD ms = 30000) {
    if (WaitForSingleObject(process_.h, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_.h, &code);
    return static_cast<int>(code);
  }

 private:
  Handle read_, process_;
  DWORD id_ = 0;
};

struct Finished {
  int status = -1;
  std::string out;
};

Finished run(const std::vector<std::wstring>& args) {
  Program p(args);
  Finished f;
  f.out = p.rest();
  f.status = p.wait();
  return f;
}

// Started beside the test, with a port and a data folder named "Zoë…" as the app passes them: it
// serves, keeps its database there, set-plan finds it, a taken port and bad arguments are refused
// with their exit codes, and it stops as asked.
TEST(LocalBackendProgram, ServesFromAWideDataFolderSetsPlansAndStops) {
  ASSERT_TRUE(fs::exists(backend_exe())) << backend_exe().string();
  TempDir base;
  const fs::path dir = base.path() / L"Zo\u00eb \u6587\u5b57";
  const std::wstring d = dir.wstring();

  have_console();
  Program server({L"--port", L"0", L"--data-dir", d}, Console::shared);
  ASSERT_TRUE(server.started());
  const std::string first = server.line();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)"))) << first;
  const int port = std::stoi(m[1]);
  EXPECT_NE(first.find(wf::local_backend::utf8(dir)), std::string::npos) << first;

  httplib::Client cli("127.0.0.1", port);
  const httplib::Headers key = {{"apikey", WRENFOLD_DEFAULT_ANON_KEY}};
  auto up = cli.Post("/auth/v1/signup", key, R"({"email":"ops@example.org","password":"correct horse"})",
                     "application/json");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  const std::string token = json::parse(up->body)["access_token"];
  EXPECT_TRUE(fs::is_regular_file(dir / "backend.sqlite3"));

  const std::string default_dir =
      wf::local_backend::utf8(wf::platform::local_data_base() / "Wrenfold" / "backend");
  struct Case {
    std::vector<std::wstring> args;
    int status;
    std::string says;
  };
  for (const Case& c : {
           Case{{L"set-plan", L"OPS@example.org", L"premium", L"--data-dir", d}, 0, "premium plan"},
           Case{{L"set-plan", L"nobody@example.org", L"premium", L"--data-dir", d}, 1, "no account"},
           Case{{L"set-plan", L"ops@example.org", L"platinum", L"--data-dir", d}, 2, "free or premium"},
           Case{{L"--port", L"70000"}, 2, "whole number"},
           Case{{L"--port", std::to_wstring(port), L"--data-dir", d}, 1, "wrenfold-local-backend:"},
           // Without --data-dir: %LOCALAPPDATA%\Wrenfold\backend.
           Case{{L"set-plan", L"ops@example.org", L"free"}, 1, default_dir},
       }) {
    const Finished f = run(c.args);
    EXPECT_EQ(f.status, c.status) << f.out;
    EXPECT_NE(f.out.find(c.says), std::string::npos) << f.out;
  }

  httplib::Headers auth = key;
  auth.emplace("Authorization", "Bearer " + token);
  auto rows = cli.Get("/rest/v1/usage_daily?select=plan,tokens_used,day", auth);
  ASSERT_TRUE(rows);
  EXPECT_EQ(json::parse(rows->body)[0]["plan"], "premium");

  // Ctrl+Break (what a console sends) ends it cleanly, with its last line. Wine 8 cannot send console
  // events between processes (ERROR_INVALID_ACCESS), so there it is terminated as the app does.
  std::string rest;
  if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, server.id())) {
    rest = server.rest();
    EXPECT_EQ(server.wait(), 0) << rest;
    EXPECT_NE(rest.find("Stopping"), std::string::npos) << rest;
  } else {
    ASSERT_TRUE(under_wine()) << "GenerateConsoleCtrlEvent: error " << GetLastError();
    std::fprintf(stderr,
                 "note: Wine sends no console events: the stop on Ctrl+Break is checked on Windows only\n");
    TerminateProcess(server.process(), 1);
    rest = server.rest();
    server.wait();
  }
  EXPECT_NE(rest.find("POST /auth/v1/signup 200"), std::string::npos) << rest;
  EXPECT_EQ(rest.find(token), std::string::npos);
  EXPECT_EQ(rest.find("correct horse"), std::string::npos);
}

// The app stops it by terminating the process: the port is free again at once and the database
// opens again afterwards.
TEST(LocalBackendProgram, TerminatedItLeavesThePortAndTheDatabaseUsable) {
  TempDir dir;
  int port = 0;
  {
    Program server({L"--port", L"0", L"--data-dir", dir.path().wstring()});
    std::smatch m;
    const std::string first = server.line();
    ASSERT_TRUE(std::regex_search(first, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << first;
    port = std::stoi(m[1]);
    httplib::Client cli("127.0.0.1", port);
    auto up = cli.Post("/auth/v1/signup", {{"apikey", WRENFOLD_DEFAULT_ANON_KEY}},
                       R"({"email":"ops@example.org","password":"correct horse"})", "application/json");
    ASSERT_TRUE(up);
    ASSERT_TRUE(TerminateProcess(server.process(), 1));
    EXPECT_EQ(server.wait(), 1);
  }
  Program again({L"--port", std::to_wstring(port), L"--data-dir", dir.path().wstring()});
  EXPECT_NE(again.line().find(":" + std::to_string(port)), std::string::npos);
  httplib::Client cli("127.0.0.1", port);
  auto in = cli.Post("/auth/v1/token?grant_type=password", {{"apikey", WRENFOLD_DEFAULT_ANON_KEY}},
                     R"({"email":"ops@example.org","password":"correct horse"})", "application/json");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200) << in->body;
}

// Installed in a folder whose name is not ASCII (as under a profile such as "Zoë"), it still finds
// its data: the word lists and the language model for a correction, espeak-ng's data for a spoken
// answer and the recogniser's models for a spoken one.
TEST(LocalBackendProgram, RunsFromAFolderWhoseNameIsNotAscii) {
  TempDir base;
  const fs::path folder = base.path() / L"Zo\u00eb \u6587\u5b57" / L"Wrenfold";
  fs::create_directories(folder);
  fs::copy_file(backend_exe(), folder / "wrenfold-local-backend.exe");
  fs::copy(wf::platform::executable_dir() / "backend", folder / "backend", fs::copy_options::recursive);

  Program server({L"--port", L"0", L"--data-dir", (base.path() / "data").wstring()}, Console::none,
                 folder / "wrenfold-local-backend.exe");
  std::smatch m;
  const std::string first = server.line();
  ASSERT_TRUE(std::regex_search(first, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << first << server.rest();
  httplib::Client cli("127.0.0.1", std::stoi(m[1]));
  cli.set_read_timeout(60, 0);
  auto up = cli.Post("/auth/v1/signup", {{"apikey", WRENFOLD_DEFAULT_ANON_KEY}},
                     R"({"email":"zoe@example.org","password":"correct horse"})", "application/json");
  ASSERT_TRUE(up);
  const httplib::Headers bearer = {
      {"Authorization", "Bearer " + json::parse(up->body)["access_token"].get<std::string>()}};

  auto fixed = cli.Post("/functions/v1/correct", bearer, R"({"text":"teh cat"})", "application/json");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(json::parse(fixed->body)["corrected"], "The cat") << fixed->body;

  const json speak = {
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", "Selected text: \"teh cat\""}},
           {{"type", "input_audio"}, {"input_audio", {{"data", "UklGRg=="}, {"format", "wav"}}}}}}}}},
      {"voice", "alloy"},
      {"mode", "speak"}};
  auto spoken = cli.Post("/functions/v1/voice", bearer, speak.dump(), "application/json");
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken->status, 200) << spoken->body;
  // Audio pieces come as base64 in the stream: many kilobytes of them for a sentence.
  EXPECT_GT(spoken->body.size(), 20000u) << spoken->body.substr(0, 400);
  EXPECT_NE(spoken->body.find("[DONE]"), std::string::npos);

  const std::string wav =
      wf::local_backend::speech::encode_wav(wf::local_backend::speech::synthesize("fix it", 16000), 16000);
  const std::string wav_b64 =
      wf::local_backend::base64(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size());
  const json classify = {
      {"messages",
       {{{"role", "system"},
         {"content",
          "Based on the conversation so far, especially the user's most recent spoken message, reply with "
          "exactly one word:\nSTOP - if the user is asking to stop, cancel, or end the conversation\nFIX - "
          "if "
          "the user is agreeing to have their text corrected/fixed\nCONTINUE - anything else\nReply with "
          "only "
          "that one word, nothing else."}},
        {{"role", "user"},
         {"content", {{{"type", "input_audio"}, {"input_audio", {{"data", wav_b64}, {"format", "wav"}}}}}}}}},
      {"mode", "classify"}};
  auto heard = cli.Post("/functions/v1/voice", bearer, classify.dump(), "application/json");
  ASSERT_TRUE(heard);
  EXPECT_EQ(json::parse(heard->body)["answer"], "FIX") << heard->body;
}

}  // namespace
