// SPDX-License-Identifier: GPL-3.0-or-later
// A small console program for the tests of the programs the app starts on Windows.
//   child_helper serve ARG...      prints its arguments, one in brackets a line, and whether it has
//                                  input, then waits to be ended
//   child_helper exit N            ends at once with status N
//   child_helper parent PID_FILE   starts "child_helper serve" as the app starts programs, writes
//                                  that program's process id to PID_FILE, then waits to be ended
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/process.h"

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"serve") {
    for (int i = 2; i < argc; ++i) std::printf("[%ls]\n", argv[i]);
    std::printf("input: %s\n", std::getchar() == EOF ? "none" : "some");
    std::fflush(stdout);
    for (;;) Sleep(1000);
  }
  if (mode == L"parent" && argc > 2) {
    const std::wstring pid_file = argv[2];
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    auto child = wf::platform::os_processes()->start({self, {"serve"}, pid_file + L".log"});
    { std::ofstream(std::filesystem::path(pid_file + L".tmp")) << child->id(); }
    MoveFileW((pid_file + L".tmp").c_str(), pid_file.c_str());
    for (;;) Sleep(1000);
  }
  return 2;
}
