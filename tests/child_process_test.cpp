// SPDX-License-Identifier: GPL-3.0-or-later
// The programs the app starts on Linux, with real processes: output into the log file, running,
// stopped gently or hard, a program that cannot start, and the end of the app ending them too.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using wf::platform::os_processes;
using wf::platform::ProcessStartError;
using wf::platform::ProgramLaunch;
namespace fs = std::filesystem;

// Started as a program of its own (this test executable with WF_CHILD_HELPER set): starts a
// program that writes its process id into the named file, then waits to be killed.
const bool g_helper = [] {
  // This runs while the globals are initialised, before main, so the helper never reaches the
  // tests. Without the variable the lambda returns at once and the executable is the ordinary test
  // program.
  const char* pid_file = std::getenv("WF_CHILD_HELPER");
  if (!pid_file) return false;
  // The id is written to a temporary name and then moved, so whoever sees the pid file finds it
  // complete. The exec keeps the shell's process id, so the id in the file is that of the sleep.
  ProgramLaunch launch{"/bin/sh",
                       {"-c", std::string("echo $$ > '") + pid_file + ".tmp' && mv '" + pid_file + ".tmp' '" +
                                  pid_file + "' && exec sleep 60"},
                       std::string(pid_file) + ".log"};
  auto child = os_processes()->start(launch);
  // pause returns after a handled signal, hence the loop. As it never ends, child is never
  // destroyed, and the program can end only through the helper's death.
  for (;;) pause();
}();

template <class F>
bool wait_until(F f, std::chrono::milliseconds bound = 5s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep.
  return f();
}

// Gone, or a zombie nobody has reaped yet: it runs no more.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself contain spaces or a closing one, so the
  // last one counts. The state letter is two places on: in "42 (sh) Z" the parenthesis is at 6 and
  // Z at 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

class ChildProcessTest : public ::testing::Test {
 protected:
  ProgramLaunch shell(const std::string& script) {
    return {"/bin/sh", {"-c", script}, dir_.path() / "out.log"};
  }
  wf::test::TempDir dir_;
};

TEST_F(ChildProcessTest, OutputGoesToTheLogAfterWhatItHeldAndStopEndsTheProgram) {
  wf::test::write_file(dir_.path() / "out.log", "earlier run\n");
  // The arguments after the script become $0 and $1, and the brackets show that "two words"
  // arrived as one. The failing read shows that the program gets no input.
  auto child = os_processes()->start(
      {"/bin/sh",
       {"-c", "echo \"out $0 [$1]\"; echo err >&2; read line || echo 'no input'; exec sleep 30", "first",
        "two words"},
       dir_.path() / "out.log"});
  EXPECT_TRUE(wait_until(
      [&] { return wf::test::read_file(dir_.path() / "out.log").find("no input") != std::string::npos; }));
  // rfind from position 0 can match only at the very start, so this checks that the earlier
  // content was kept in front.
  EXPECT_EQ(wf::test::read_file(dir_.path() / "out.log").rfind("earlier run\n", 0), 0u);
  EXPECT_THAT(wf::test::read_file(dir_.path() / "out.log"),
              HasSubstr("out first [two words]\nerr\nno input\n"));
  EXPECT_TRUE(child->alive());
  const pid_t pid = static_cast<pid_t>(child->id());
  child->stop(3s);
  EXPECT_FALSE(child->alive());
  EXPECT_TRUE(ended(pid));
  child->stop(3s);  // again: nothing to do
}

TEST_F(ChildProcessTest, AProgramThatIgnoresTheRequestIsEndedHardAfterTheGrace) {
  // The script prints "ready" only after the trap is set. Stopping it earlier could end it by the
  // gentle request, and the grace would go untested.
  auto child = os_processes()->start(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(wait_until([&] { return wf::test::read_file(dir_.path() / "out.log") == "ready\n"; }));
  const auto begun = std::chrono::steady_clock::now();
  child->stop(300ms);
  // The lower bound shows that the hard end did not come before the full grace had passed.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
  EXPECT_FALSE(child->alive());
}

TEST_F(ChildProcessTest, AProgramThatEndsByItselfIsNoLongerAlive) {
  auto child = os_processes()->start(shell("exit 3"));
  EXPECT_TRUE(wait_until([&] { return !child->alive(); }));
  child->stop(1s);
}

TEST_F(ChildProcessTest, WhatCannotBeStartedIsAStartError) {
  wf::test::write_file(dir_.path() / "not-a-program", "just text\n");
  struct Case {
    fs::path program;
    fs::path log;
    const char* says;
  };
  for (const auto& c : {Case{dir_.path() / "missing", dir_.path() / "out.log", "No such file"},
                        Case{dir_.path() / "not-a-program", dir_.path() / "out.log", "Permission denied"},
                        Case{"/bin/true", dir_.path() / "no-folder" / "out.log", "cannot open"}}) {
    SCOPED_TRACE(c.program.string());
    try {
      os_processes()->start({c.program, {}, c.log});
      ADD_FAILURE() << "started";
    } catch (const ProcessStartError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says));
    }
  }
}

TEST_F(ChildProcessTest, AProgramEndsWhenTheAppThatStartedItIsKilled) {
  const fs::path pid_file = dir_.path() / "program.pid";
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    setenv("WF_CHILD_HELPER", pid_file.c_str(), 1);
    // Running the same executable afresh, with the variable set, leads into the helper branch at
    // the top. Should that fail, _exit leaves without running the exit handlers copied from the
    // test process.
    execl("/proc/self/exe", "child_process_helper", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); })) << "the helper started nothing";
  const pid_t program = std::stoi(wf::test::read_file(pid_file));
  EXPECT_FALSE(ended(program));
  // SIGKILL cannot be handled, so no code in the helper gets to stop the program. waitpid then
  // reaps the helper.
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return ended(program); })) << "the program outlived the app";
  // After a failure the program is ended here, so that it does not sleep on past the test.
  if (!ended(program)) kill(program, SIGKILL);
}

}  // namespace
