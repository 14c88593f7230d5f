// SPDX-License-Identifier: GPL-3.0-or-later
// Start at login on Linux: the XDG autostart entry in a temporary config folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/xdg_autostart.h"
#include "support/temp_dir.h"

using wf::platform::Autostart;
using wf::platform::AutostartError;
using wf::platform::linux_os::exec_value;
using wf::platform::linux_os::XdgAutostart;
using State = Autostart::State;

namespace {

// Points both XDG variables into a temporary folder, so the tests don't touch the real login
// entries. `dir` has to be declared first: members are initialised in order, and the other two use
// its path.
class XdgEntry : public ::testing::Test {
 protected:
  std::filesystem::path entry() const { return dir.path() / "config" / "autostart" / "wrenfold.desktop"; }
  std::filesystem::path system_entry() const { return dir.path() / "xdg" / "autostart" / "wrenfold.desktop"; }

  wf::test::TempDir dir;
  wf::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.str() + "/config").c_str()};
  wf::test::ScopedEnv dirs{"XDG_CONFIG_DIRS", (dir.str() + "/xdg").c_str()};
};

}  // namespace

TEST_F(XdgEntry, OnWritesAnEntryForTheProgramAndOffHidesIt) {
  XdgAutostart autostart("/opt/Wren fold/bin/wrenfold");
  EXPECT_EQ(XdgAutostart::entry_path(), entry());
  EXPECT_EQ(autostart.state(), State::unset);

  autostart.set(true);
  EXPECT_EQ(autostart.state(), State::on);
  const std::string on = wf::test::read_file(entry());
  EXPECT_TRUE(on.starts_with("[Desktop Entry]\nType=Application\nName=Wrenfold\n")) << on;
  EXPECT_NE(on.find("\nExec=\"/opt/Wren fold/bin/wrenfold\"\n"), std::string::npos) << on;
  // A removed program is not started: the entry names it to be tested first.
  EXPECT_NE(on.find("\nTryExec=/opt/Wren fold/bin/wrenfold\n"), std::string::npos) << on;
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry().string() + "'").c_str()), 0) << on;
  }
  EXPECT_EQ(on.find("Hidden=true"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(entry().string() + ".tmp"));

  autostart.set(false);
  EXPECT_EQ(autostart.state(), State::off);
  EXPECT_NE(wf::test::read_file(entry()).find("\nHidden=true\n"), std::string::npos);
}

TEST_F(XdgEntry, StateReadsTheUsersEntryBeforeTheSystemOne) {
  XdgAutostart autostart("/usr/bin/wrenfold");
  std::filesystem::create_directories(system_entry().parent_path());
  wf::test::write_file(system_entry(), "[Desktop Entry]\nType=Application\nName=Wrenfold\nExec=wrenfold\n");
  EXPECT_EQ(autostart.state(), State::on);  // a distribution's default
  // This also creates the user's autostart folder, which the loop below needs to write its files.
  autostart.set(false);                     // the user's entry hides it
  EXPECT_EQ(autostart.state(), State::off);

  // Each content replaces the user's entry while the system entry stays on. Keys count only inside
  // [Desktop Entry], and Windows line ends and spaces around "=" are accepted.
  struct Case {
    const char* content;
    State state;
  } cases[] = {
      {"[Desktop Entry]\nExec=x\n", State::on},
      {"[Desktop Entry]\r\nExec=x\r\nHidden = true\r\n", State::off},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", State::off},
      {"[Other Group]\nHidden=true\n[Desktop Entry]\nExec=x\n", State::on},
      {"not an entry at all", State::on},  // no group: as if absent, so the system entry counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    wf::test::write_file(entry(), c.content);
    EXPECT_EQ(autostart.state(), c.state);
  }
}

TEST_F(XdgEntry, WithoutXdgConfigHomeTheEntryIsInTheHomeFolder) {
  // Hides the value set by the fixture; the path then falls back to .config below HOME.
  wf::test::ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
  wf::test::ScopedEnv home("HOME", dir.str().c_str());
  EXPECT_EQ(XdgAutostart::entry_path(), dir.path() / ".config" / "autostart" / "wrenfold.desktop");
  wf::test::ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");  // not absolute: ignored
  EXPECT_EQ(XdgAutostart::entry_path(), dir.path() / ".config" / "autostart" / "wrenfold.desktop");
}

// Two layers of escaping apply: a reserved character gets a backslash inside the quotes, and then
// each backslash is doubled for the desktop file. So "$" becomes two backslashes and "$", and a
// single backslash becomes four. "%" is doubled because it starts a field code. A line break would
// end the Exec line, so it is refused.
TEST(XdgExec, ReservedCharactersAreEscapedAndControlCharactersRefused) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/usr/bin/wrenfold", "\"/usr/bin/wrenfold\""},
      {"/home/a b/wrenfold", "\"/home/a b/wrenfold\""},
      {"/x/\"q\"/$HOME/`w`", "\"/x/\\\\\"q\\\\\"/\\\\$HOME/\\\\`w\\\\`\""},
      {"/x\\y", "\"/x\\\\\\\\y\""},
      {"/100%/wrenfold", "\"/100%%/wrenfold\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_value(c.path), c.exec) << c.path;
  EXPECT_THROW(exec_value("/x\ny"), AutostartError);
}

TEST_F(XdgEntry, AFolderThatCannotBeWrittenIsAnAutostartError) {
  std::filesystem::create_directories(entry().parent_path().parent_path());
  // A plain file takes the folder's name, so creating the folder fails even for a user whom
  // permissions would not stop.
  wf::test::write_file(entry().parent_path(), "a file where the folder should be");
  XdgAutostart autostart("/usr/bin/wrenfold");
  EXPECT_THROW(autostart.set(true), AutostartError);
  // The failed attempt leaves no entry behind that could be read as on.
  EXPECT_EQ(autostart.state(), State::unset);
}
