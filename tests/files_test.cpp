// SPDX-License-Identifier: GPL-3.0-or-later
// The data-file primitives: the bounded read and the atomic replace.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using wf::platform::FileAccess;
using wf::platform::FileError;
using wf::platform::read_data_file;
using wf::platform::replace_file;
using wf::platform::ReplaceError;
using wf::test::read_file;
using wf::test::TempDir;
using wf::test::write_file;

namespace {

// Runs the bounded read and the atomic replace on real files, with a new temporary folder for each
// test. The read is tried on every kind of thing that may sit at a path; the replace is checked
// for content, permissions, links and failures. Counting a folder's direct children shows whether
// a replace left a working file beside its target.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReadDataFile, GivesRegularFilesUpToTheLimitAndRefusesEverythingElse) {
  TempDir dir;
  const fs::path p = dir.path() / "data.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool readable;
  };
  // The limit passed below is 16, so 16 bytes are read and 17 refused. The lambdas only run inside
  // the loop, after the path has been emptied.
  const Case cases[] = {
      {"empty file", [&] { write_file(p, ""); }, true},
      {"exactly the limit", [&] { write_file(p, std::string(16, 'x')); }, true},
      {"one byte beyond", [&] { write_file(p, std::string(17, 'x')); }, false},
      {"folder", [&] { fs::create_directory(p); }, false},
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"symlink to a device", [&] { fs::create_symlink("/dev/zero", p); }, false},
      {"symlink to a regular file",
       [&] {
         write_file(dir.path() / "real", "{}");
         fs::create_symlink(dir.path() / "real", p);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not what it points to, and does nothing when the path is absent.
    fs::remove_all(p);
    c.make();
    if (c.readable) {
      auto text = read_data_file(p, 16);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, read_file(p));
    } else {
      // The refusal has to come from the file's type: a plain open of a FIFO without a writer
      // blocks, and /dev/zero never ends.
      EXPECT_THROW(read_data_file(p, 16), FileError);
    }
  }
  fs::remove_all(p);
  // A missing file is no error: it gives an empty optional, unlike the FileError above.
  EXPECT_FALSE(read_data_file(p).has_value());
}

TEST(ReplaceFile, WritesWholeAndLeavesNothingBehind) {
  TempDir dir;
  const fs::path p = dir.path() / "settings.json";
  replace_file(p, "first");
  replace_file(p, "second, longer");
  EXPECT_EQ(read_file(p), "second, longer");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReplaceFile, OwnerOnlyHoldsWhateverTheUmask) {
  TempDir dir;
  const fs::path p = dir.path() / "auth.json";
  // A umask of 0 takes no bits away, so the modes seen below are exactly those asked for. The mask
  // belongs to the whole process, hence the restore straight after the writes.
  const mode_t before = ::umask(0);
  replace_file(p, "secret", FileAccess::owner_only);
  replace_file(dir.path() / "plain.json", "x");
  ::umask(before);
  // Compares all nine permission bits, so any access for group or others fails the test.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Without owner-only the file is as readable as any other the user makes.
  EXPECT_NE(fs::status(dir.path() / "plain.json").permissions() & fs::perms::others_read, fs::perms::none);
}

TEST(ReplaceFile, SymlinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "keep me");
  const fs::path p = dir.path() / "settings.json";
  fs::create_symlink(victim, p);
  replace_file(p, "new");
  EXPECT_EQ(read_file(victim), "keep me");
  // Needed besides the content check, since reading through a link that had been followed would
  // also give "new".
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(read_file(p), "new");
}

TEST(ReplaceFile, FailureNamesTheStepAndKeepsTheTarget) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path target;
    std::string step;
  };
  // The folder at the target has content, which must survive the failed replace.
  fs::create_directories(dir.path() / "folder" / "inside");
  const Case cases[] = {
      {"missing folder", dir.path() / "missing" / "settings.json", "create"},
      {"target is a folder", dir.path() / "folder", "rename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      replace_file(c.target, "x");
      // Reached only when nothing was thrown; an exception of another type escapes the catch and
      // fails the test too.
      ADD_FAILURE() << "no error";
    } catch (const ReplaceError& e) {
      EXPECT_EQ(e.step(), c.step);
      EXPECT_NE(std::string(e.what()).find(c.target.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder" / "inside"));
  // Only "folder" is left: the failed rename cleaned up its working file, and the missing folder
  // was not created.
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
