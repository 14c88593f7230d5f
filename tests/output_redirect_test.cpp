// SPDX-License-Identifier: GPL-3.0-or-later
// Each case runs in a child process, so the test's own output stays where it was.
#include "shell/output_redirect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <system_error>

#include "support/log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using wf::test::read_file;
using wf::test::ScopedEnv;
using wf::test::TempDir;
using wf::test::write_file;

namespace {

// Runs body in a child whose standard output and error first go to `console`; gives its exit status.
int in_child(const fs::path& console, const std::function<void()>& body) {
  // Fork copies unflushed stdio text into the child, where a later flush would put it in the
  // console or log file that the cases compare.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The file is created even when the child prints nothing, so a case can read it back and find
    // it empty. Append mode keeps the text of an earlier child that used the same console.
    int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Status 90 means the setup failed and 91 that body threw, so neither passes for the 0 the
    // cases expect. `_exit` also keeps the child from returning into the test runner.
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(90);
    try {
      body();
    } catch (...) {
      ::_exit(91);
    }
    ::_exit(0);  // no flush at exit: what is in the file got there by line buffering
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status; -1 cannot equal an expected 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One start of the program: a few lines on both streams, through the log and directly.
void one_start(const fs::path& log, int n) {
  wf::output_redirect::redirect_output_to(log);
  wf::support::log::wrenfold("start " + std::to_string(n));
  std::fprintf(stderr, "error line %d\n", n);
  std::cout << "plain line " << n << "\n";
  std::printf("printf line %d\n", n);
}

}  // namespace

TEST(OutputRedirect, BothStreamsAppendToTheOneFileOnEveryStart) {
  TempDir dir;
  const fs::path log = dir.path() / "wrenfold.log";
  const fs::path console = dir.path() / "console.txt";
  // This line must survive both starts, which shows that the log is appended to and not truncated.
  write_file(log, "earlier run\n");
  ASSERT_EQ(in_child(console, [&] { one_start(log, 1); }), 0);
  ASSERT_EQ(in_child(console, [&] { one_start(log, 2); }), 0);
  EXPECT_EQ(read_file(log),
            "earlier run\n"
            "[Wrenfold] start 1\nerror line 1\nplain line 1\nprintf line 1\n"
            "[Wrenfold] start 2\nerror line 2\nplain line 2\nprintf line 2\n");
  EXPECT_EQ(read_file(console), "");
}

TEST(OutputRedirect, MissingFileIsCreatedAndAnUnopenableOneThrowsWithoutRedirecting) {
  TempDir dir;
  const fs::path console = dir.path() / "console.txt";
  const fs::path log = dir.path() / "wrenfold.log";
  ASSERT_EQ(in_child(console, [&] { one_start(log, 1); }), 0);
  EXPECT_TRUE(read_file(log).starts_with("[Wrenfold] start 1\n"));
  ASSERT_EQ(in_child(console,
                     [&] {
                       try {
                         wf::output_redirect::redirect_output_to(dir.path() / "missing" / "wrenfold.log");
                       } catch (const std::system_error&) {
                         wf::support::log::line("still on the console");
                         return;
                       }
                       ::_exit(92);
                     }),
            0);
  EXPECT_EQ(read_file(console), "still on the console\n");
}

TEST(OutputRedirect, OnlyThePackagedBuildWritesALogFile) {
  TempDir appdata;
  ScopedEnv env("APPDATA", appdata.str().c_str());
  const fs::path console = appdata.path() / "console.txt";
  ASSERT_EQ(in_child(console,
                     [] {
                       wf::output_redirect::_redirect_output_when_packaged();
                       wf::support::log::wrenfold("hello");
                     }),
            0);
  const fs::path log = appdata.path() / "Wrenfold" / "wrenfold.log";
#if WRENFOLD_PACKAGED
  EXPECT_EQ(read_file(log), "[Wrenfold] hello\n");
  EXPECT_EQ(read_file(console), "");
#else
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(read_file(console), "[Wrenfold] hello\n");
#endif
}

// The log holds the user's texts: it is theirs alone, also a file an older version made wider.
TEST(OutputRedirect, TheLogFileIsTheOwnersAlone) {
  TempDir dir;
  const fs::path console = dir.path() / "console.txt";
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    const fs::path log = dir.path() / (existing ? "old.log" : "new.log");
    if (existing) {
      write_file(log, "from an older version\n");
      fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    }
    ASSERT_EQ(in_child(console, [&] { one_start(log, 1); }), 0);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// Bounded: past the limit the log moves to wrenfold.log.1 (replacing the one before) and goes on in
// a new file, at a start and while the program runs; nothing written is lost on the way.
TEST(OutputRedirect, APastTheLimitLogMovesAsideAndANewOneBegins) {
  TempDir dir;
  const fs::path log = dir.path() / "wrenfold.log";
  const fs::path previous = dir.path() / "wrenfold.log.1";
  const fs::path console = dir.path() / "console.txt";
  write_file(previous, "the oldest\n");
  write_file(log, std::string(150, 'x') + "\n");
  ASSERT_EQ(in_child(console,
                     [&] {
                       wf::output_redirect::redirect_output_to(log, 100);  // over it already: moved
                       wf::support::log::wrenfold("first line of this start");
                       wf::support::log::wrenfold(std::string(120, 'y'));  // past the limit with this line
                       wf::support::log::wrenfold("after the rotation");
                     }),
            0);
  EXPECT_EQ(read_file(previous),
            "[Wrenfold] first line of this start\n[Wrenfold] " + std::string(120, 'y') + "\n");
  EXPECT_EQ(read_file(log), "[Wrenfold] after the rotation\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(console), "");
}
