// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows OS primitives under the portable core: the data folder's base, data files and their
// replacement, the single-instance lock, the log file redirect and throw-site traces, on Wine's
// file system and sockets.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/std_streams.h"
#include "platform/trace_capture.h"
#include "platform/user_folders.h"
#include "storage/app_state.h"
#include "storage/paths.h"
#include "support/error_report.h"
#include "support/log.h"
#include "win32/access_list.h"
#include "win32/test_files.h"

using testing::HasSubstr;
using wf::test::read_all;
using wf::test::TempFolder;
using wf::test::write;
using namespace wf::platform;
namespace fs = std::filesystem;

namespace {}  // namespace

TEST(Win32Process, DataFolderFollowsAppdataAndKeepsWidePaths) {
  TempFolder t;
  // Copied into a string because changing the variable can invalidate the pointer _wgetenv
  // returned.
  const std::wstring before = _wgetenv(L"APPDATA") ? _wgetenv(L"APPDATA") : L"";
  _wputenv_s(L"APPDATA", t.path.c_str());
  EXPECT_EQ(user_data_base(), t.path);
  fs::create_directories(user_data_base() / "Wrenfold");
  write(user_data_base() / "Wrenfold" / "settings.json", "{}");
  EXPECT_EQ(read_all(t.path / "Wrenfold" / "settings.json"), "{}");
  // Absent or empty: the profile's roaming folder.
  _wputenv_s(L"APPDATA", L"");
  EXPECT_THAT(user_data_base().wstring(), testing::EndsWith(L"Roaming"));
  // If APPDATA was absent, before is empty, and setting an empty value removes the variable again.
  _wputenv_s(L"APPDATA", before.c_str());
}

TEST(Win32Process, ReplacesAFileInOneStepEvenWhileItIsBrieflyHeld) {
  TempFolder t;
  const fs::path target = t.path / "settings.json";
  write(target, "old");
  replace_file(target, "{\r\n  \"a\": 1\r\n}");
  EXPECT_EQ(read_all(target), "{\r\n  \"a\": 1\r\n}");  // bytes as given: no line ends added
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);  // no temporary left

  // A reader that holds the target open without letting it be replaced, for a moment.
  HANDLE held =
      CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::thread release([held] {
    Sleep(120);
    CloseHandle(held);
  });
  EXPECT_NO_THROW(replace_file(target, "newer"));
  release.join();
  EXPECT_EQ(read_all(target), "newer");

  // A folder that is not there: the create step fails, nothing is touched.
  try {
    replace_file(t.path / "missing" / "auth.json", "x");
    ADD_FAILURE() << "no error";
  } catch (const ReplaceError& e) {
    EXPECT_EQ(e.step(), "create");
  }
  replace_file(t.path / "auth.json", "secret", FileAccess::owner_only);
  EXPECT_EQ(read_all(t.path / "auth.json"), "secret");
  // The session file lets in its owner alone, with no entry inherited from the folder. Where the
  // system keeps no access lists (Wine) system_keeps_access_lists says so and this is checked on
  // Windows only.
  if (wf::test::system_keeps_access_lists()) {
    const auto a = wf::test::access_of(t.path / "auth.json");
    ASSERT_TRUE(a.read);
    ASSERT_FALSE(a.allowed.empty());
    for (const auto& sid : a.allowed) EXPECT_EQ(sid, wf::test::current_user_sid());
    EXPECT_TRUE(a.is_protected);
  }
}

TEST(Win32Process, DataFilesAreReadWithinTheirLimit) {
  TempFolder t;
  // A missing file is an empty result, not an error. Something present but unreadable, like the
  // cases below, throws.
  EXPECT_EQ(read_data_file(t.path / "none.json"), std::nullopt);
  write(t.path / "a.json", "{}");
  EXPECT_EQ(read_data_file(t.path / "a.json"), "{}");
  write(t.path / "big.json", std::string(2000, 'x'));
  // 2000 bytes against a limit of 1000: the file is refused, not cut short.
  EXPECT_THROW(read_data_file(t.path / "big.json", 1000), FileError);
  fs::create_directories(t.path / "folder.json");
  EXPECT_THROW(read_data_file(t.path / "folder.json"), FileError);
  EXPECT_THROW(read_data_file("NUL"), FileError);  // a device, not a regular file
}

TEST(Win32Process, InstanceLockIsOnePerSession) {
  const std::string name = "test-" + std::to_string(GetCurrentProcessId());
  EXPECT_TRUE(hold_instance_lock(name, {}));
  EXPECT_FALSE(hold_instance_lock(name, {}));  // a second instance
  EXPECT_TRUE(hold_instance_lock(name + "-other", {}));
  // Any program on the port the lock once used changes nothing.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const std::uint16_t port = 51737;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0;
  if (bound) {
    EXPECT_TRUE(hold_instance_lock(name + "-port", {}));
  }
  ::closesocket(s);
}

TEST(Win32Process, OutputGoesToTheLogFileAppendedOnEveryStart) {
  if (const wchar_t* to = _wgetenv(L"WF_REDIRECT_TO"); to && *to) {
    // The child: what the packaged build does at start.
    redirect_std_streams(fs::path(to));
    wf::support::log::wrenfold("Started \xe2\x80\x94 Zo\xc3\xab");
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
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, 20000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    _wputenv(L"WF_REDIRECT_TO=");
  }
  const std::string once = "[Wrenfold] Started \xe2\x80\x94 Zo\xc3\xab\r\nuncaught report\r\n";
  EXPECT_EQ(read_all(log), "earlier\r\n" + once + once);
}

// Not inlined, so the throw happens in a stack frame of its own.
[[noreturn]] __attribute__((noinline)) void fail_deep_inside() {
  throw std::runtime_error("deep failure");
}

TEST(Win32Process, ReportsCarryTheStackOfTheThrow) {
  try {
    fail_deep_inside();
  } catch (const std::exception& e) {
    const std::string trace = throw_trace(&e);
    EXPECT_THAT(trace, testing::StartsWith("Stack trace at the throw (most recent call first):\n  #0 "));
    EXPECT_THAT(trace, HasSubstr("win32_platform_test.exe+0x"));
    // The report of the error includes it.
    const std::string report = wf::support::error_report::describe(std::current_exception());
    EXPECT_THAT(report, HasSubstr("std::runtime_error: deep failure"));
    EXPECT_THAT(report, HasSubstr("Stack trace at the throw"));
  }
  std::logic_error never_thrown("x");
  EXPECT_EQ(throw_trace(&never_thrown), "");
}

TEST(Win32Process, SettingsAreSavedWithCrLfLineEndsUnderAWideDataFolder) {
  TempFolder t;
  const std::wstring before = _wgetenv(L"APPDATA") ? _wgetenv(L"APPDATA") : L"";
  _wputenv_s(L"APPDATA", t.path.c_str());
  // Built after APPDATA is set, because the data folder is derived from it.
  wf::app_state::Store store(wf::paths::get_app_data_dir() / "settings.json");
  EXPECT_EQ(store.settings_path(), t.path / "Wrenfold" / "settings.json");
  store.set_correction_mode("auto");
  store.set_hotkey_check("ctrl+alt+\xc3\xa9");
  store.save();
  // voice_auto_fix and hotkey_voice were never set here, so save also writes values left at their
  // defaults. The accented letter is stored as an escape.
  EXPECT_EQ(read_all(t.path / "Wrenfold" / "settings.json"),
            "{\r\n  \"correction_mode\": \"auto\",\r\n  \"voice_auto_fix\": true,\r\n"
            "  \"hotkey_check\": \"ctrl+alt+\\u00e9\",\r\n  \"hotkey_voice\": \"ctrl+alt+v\"\r\n}");
  // A second store on the same path, so the values checked must have come from the file.
  wf::app_state::Store again(t.path / "Wrenfold" / "settings.json");
  again.load();
  EXPECT_EQ(again.correction_mode(), "auto");
  EXPECT_EQ(again.hotkey_check(), "ctrl+alt+\xc3\xa9");
  _wputenv_s(L"APPDATA", before.c_str());
}
