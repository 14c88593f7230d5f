// The Windows data folder, file replacement, single-instance lock, log file redirect and stack
// traces, on Wine's file system and sockets.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "platform/win32/win32_process.h"

using testing::HasSubstr;
using namespace wf::platform::win32;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    path = fs::temp_directory_path() / (L"wf-test-Zo\u00eb-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                         std::to_wstring(GetTickCount64()));
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::uint16_t free_port() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(Win32Process, DataFolderFollowsAppdataAndKeepsWidePaths) {
  TempFolder t;
  const std::wstring before = _wgetenv(L"APPDATA") ? _wgetenv(L"APPDATA") : L"";
  _wputenv_s(L"APPDATA", t.path.c_str());
  EXPECT_EQ(roaming_folder(), t.path);
  fs::create_directories(roaming_folder() / "Wrenfold");
  write(roaming_folder() / "Wrenfold" / "settings.json", "{}");
  EXPECT_EQ(read_all(t.path / "Wrenfold" / "settings.json"), "{}");
  // Absent or empty: the profile's roaming folder.
  _wputenv_s(L"APPDATA", L"");
  EXPECT_THAT(roaming_folder().wstring(), testing::EndsWith(L"Roaming"));
  _wputenv_s(L"APPDATA", before.c_str());
}

TEST(Win32Process, ReplacesAFileInOneStepEvenWhileItIsBrieflyHeld) {
  TempFolder t;
  write(t.path / "settings.json", "old");
  write(t.path / "settings.json.tmp", "new");
  replace_file(t.path / "settings.json.tmp", t.path / "settings.json");
  EXPECT_EQ(read_all(t.path / "settings.json"), "new");
  EXPECT_FALSE(fs::exists(t.path / "settings.json.tmp"));

  // A reader that holds the target open without letting it be replaced, for a moment.
  write(t.path / "settings.json.tmp", "newer");
  HANDLE held = CreateFileW((t.path / "settings.json").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  std::thread release([held] {
    Sleep(120);
    CloseHandle(held);
  });
  EXPECT_NO_THROW(replace_file(t.path / "settings.json.tmp", t.path / "settings.json"));
  release.join();
  EXPECT_EQ(read_all(t.path / "settings.json"), "newer");
  EXPECT_THROW(replace_file(t.path / "missing", t.path / "settings.json"), std::system_error);
  EXPECT_EQ(read_all(t.path / "settings.json"), "newer");
}

TEST(Win32Process, LoopbackLockIsExclusive) {
  const std::uint16_t port = free_port();
  EXPECT_TRUE(acquire_loopback_lock(port));
  EXPECT_FALSE(acquire_loopback_lock(port));  // a second instance
  // Any program on the port counts as another instance.
  const std::uint16_t other = free_port();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(other);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(s, 1);
  EXPECT_FALSE(acquire_loopback_lock(other));
  ::closesocket(s);
}

TEST(Win32Process, OutputGoesToTheLogFileAppendedOnEveryStart) {
  if (const wchar_t* to = _wgetenv(L"WF_REDIRECT_TO"); to && *to) {
    // The child: what the packaged build does at start.
    redirect_output_to(fs::path(to));
    wf::log::wrenfold("Started \xe2\x80\x94 Zo\xc3\xab");
    std::fputs("uncaught report\n", stderr);
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);  // as the process ends: no static destructors
  }
  TempFolder t;
  const fs::path log = t.path / "wrenfold.log";
  write(log, "earlier\r\n");
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  for (int run = 0; run < 2; ++run) {
    const std::wstring env = L"WF_REDIRECT_TO=" + log.wstring();
    _wputenv(env.c_str());
    std::wstring cmd = std::wstring(L"\"") + self + L"\" --gtest_filter=Win32Process.OutputGoesTo*";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
    WaitForSingleObject(pi.hProcess, 20000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    _wputenv(L"WF_REDIRECT_TO=");
  }
  const std::string once = "[Wrenfold] Started \xe2\x80\x94 Zo\xc3\xab\r\nuncaught report\r\n";
  EXPECT_EQ(read_all(log), "earlier\r\n" + once + once);
}

TEST(Win32Process, StackTracesNameModuleAndOffset) {
  const auto frames = capture_stack();
  ASSERT_GE(frames.size(), 3u);  // this test, GoogleTest, main
  const std::string text = describe_stack(frames);
  EXPECT_THAT(text, testing::StartsWith("  #0 ")) << text;
  EXPECT_THAT(text, HasSubstr(".exe+0x")) << text;
}
