// SPDX-License-Identifier: GPL-3.0-or-later
// The programs the app starts on Windows, under Wine with a real console program (child_helper):
// arguments as given, output into the log, no input, running, stopped, a program that cannot
// start, and the job object ending a program when the process that started it ends.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "win32/test_files.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using wf::platform::os_processes;
using wf::platform::ProcessStartError;
namespace fs = std::filesystem;

// Each test makes its own Folder, starts child_helper.exe from beside the test binary through
// os_processes()->start, and judges it by its log, its alive() state or a process handle. The
// helper runs on its own schedule, so wait_until polls for a sign of progress before anything is
// asserted. The last test adds a process in between: the helper's parent mode starts the program,
// and the test ends that parent to see the program go too. Folder is declared first in each test,
// so it is removed last, after the child object is gone.
fs::path helper() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / L"child_helper.exe";
}

template <class F>
bool wait_until(F f, std::chrono::milliseconds bound = 10s) {
  // The steady clock keeps the bound right even when the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a bound of zero still tests once.
  return f();
}

struct Folder {
  // The non-ASCII letter puts every path of the tests through wide-character handling. The process
  // id and tick count keep runs at the same time or after each other apart.
  fs::path path =
      fs::temp_directory_path() / (L"wf-child-Zo\u00eb-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(GetTickCount64()));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    // The error_code form does not throw on a file that cannot be removed, which matters because
    // an exception leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(Win32ChildProcess, ArgumentsArriveAsGivenOutputGoesToTheLogAndStopEndsIt) {
  Folder dir;
  const fs::path log = dir.path / L"out.log";
  wf::test::write(log, "earlier run\n");
  auto child = os_processes()->start(
      {helper(), {"serve", "two words", "quote\"inside", "back\\slash\\", "", "Zo\u00eb"}, log});
  // The helper prints its arguments before the input line, so once "input:" is in the log all the
  // argument lines are there as well.
  ASSERT_TRUE(wait_until([&] { return wf::test::read_all(log).find("input:") != std::string::npos; }))
      << wf::test::read_all(log);
  const std::string out = wf::test::read_all(log);
  // Searching backwards from position 0 can match only at the start, so 0 means that the earlier
  // text is still first and the new output was appended.
  EXPECT_EQ(out.rfind("earlier run\n", 0), 0u);
  EXPECT_THAT(out, HasSubstr("[two words]"));
  EXPECT_THAT(out, HasSubstr("[quote\"inside]"));
  EXPECT_THAT(out, HasSubstr("[back\\slash\\]"));
  EXPECT_THAT(out, HasSubstr("[]"));
  EXPECT_THAT(out, HasSubstr("input: none"));
  EXPECT_TRUE(child->alive());
  child->stop(1s);
  EXPECT_FALSE(child->alive());
  child->stop(1s);  // again: nothing to do
}

TEST(Win32ChildProcess, AProgramThatEndsByItselfIsNoLongerAlive) {
  Folder dir;
  auto child = os_processes()->start({helper(), {"exit", "3"}, dir.path / L"out.log"});
  EXPECT_TRUE(wait_until([&] { return !child->alive(); }));
}

TEST(Win32ChildProcess, WhatCannotBeStartedIsAStartError) {
  Folder dir;
  EXPECT_THROW(os_processes()->start({dir.path / L"missing.exe", {}, dir.path / L"out.log"}),
               ProcessStartError);
  // Here the program exists but its log's folder does not, which has to be reported as a start
  // error too.
  EXPECT_THROW(os_processes()->start({helper(), {"exit", "0"}, dir.path / L"no-folder" / L"out.log"}),
               ProcessStartError);
  EXPECT_EQ(os_processes()->program_file_name("wrenfold-local-backend"), "wrenfold-local-backend.exe");
}

TEST(Win32ChildProcess, AProgramEndsWhenTheProcessThatStartedItEnds) {
  Folder dir;
  const fs::path pid_file = dir.path / L"program.pid";
  // The starting process is started plainly, outside any job, and ended hard: only its job can
  // take the program with it.
  std::wstring line = L"\"" + helper().wstring() + L"\" parent \"" + pid_file.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line it is given, so it gets the string's own buffer
  // and not a constant.
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  // The helper writes the id to a .tmp file and then renames it, so a pid file that exists is
  // already complete.
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); })) << "the starting process started nothing";
  const DWORD program_id = std::stoul(wf::test::read_all(pid_file));
  // Opened while the program runs: the handle keeps meaning this very process, even if its id is
  // given out again after it ends.
  HANDLE program = OpenProcess(SYNCHRONIZE, FALSE, program_id);
  ASSERT_NE(program, nullptr);
  // A wait of zero that times out shows the program was running before its parent is ended;
  // without this the later check would prove nothing.
  EXPECT_EQ(WaitForSingleObject(program, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(WaitForSingleObject(program, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the program outlived the process that started it";
  // In serve mode the helper never ends by itself, so a failed test must not leave it behind. The
  // first handle allows only waiting, hence a second one with the right to terminate.
  if (WaitForSingleObject(program, 0) == WAIT_TIMEOUT) {
    if (HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, program_id)) {
      TerminateProcess(p, 1);
      CloseHandle(p);
    }
  }
  CloseHandle(program);
}

}  // namespace
