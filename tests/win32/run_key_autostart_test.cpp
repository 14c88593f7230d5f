// Start at login through the user's Run key, in Wine's registry, under a scratch key of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/run_key_autostart.h"

using wf::platform::Autostart;
using wf::platform::win32::RunKeyAutostart;

namespace {

// Checks start at login against two registry records: the Run value that holds the command, and
// the StartAtLogin number that keeps the choice. The helpers read and write these directly,
// bypassing the class under test. Everything lies under a root named after the process id, which
// TearDown deletes after each test.
class RunKeyAutostartTest : public testing::Test {
 protected:
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str()); }

  std::wstring run_value() const {
    wchar_t buf[1024] = {};
    // In bytes, not characters, as RegGetValueW expects.
    DWORD size = sizeof(buf);
    const std::wstring key = root + L"\\Microsoft\\Windows\\CurrentVersion\\Run";
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"Wrenfold", RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS)
      return L"(none)";
    return buf;
  }

  void record_choice(DWORD value) const {
    const std::wstring key = root + L"\\Wrenfold";
    // Creates the key when it does not exist yet, so no set-up is needed.
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"StartAtLogin", REG_DWORD, &value, sizeof(value));
  }

  // Must stay above autostart: members are initialised in order, and autostart is built from root.
  std::wstring root = L"Software\\WrenfoldAutostartTest" + std::to_wstring(GetCurrentProcessId());
  RunKeyAutostart autostart{L"C:\\Program Files\\Wren fold\\wrenfold.exe", root};
};

TEST_F(RunKeyAutostartTest, NothingRecordedIsUnset) {
  EXPECT_EQ(autostart.state(), Autostart::State::unset);
}

TEST_F(RunKeyAutostartTest, OnWritesTheQuotedPathAndOffRemovesItButKeepsTheChoice) {
  autostart.set(true);
  EXPECT_EQ(autostart.state(), Autostart::State::on);
  EXPECT_EQ(run_value(), L"\"C:\\Program Files\\Wren fold\\wrenfold.exe\"");

  autostart.set(false);
  EXPECT_EQ(autostart.state(), Autostart::State::off);
  EXPECT_EQ(run_value(), L"(none)");

  autostart.set(false);  // twice is fine
  EXPECT_EQ(autostart.state(), Autostart::State::off);
}

TEST_F(RunKeyAutostartTest, TheInstallersRecordReadsAsTheUsersChoice) {
  record_choice(0);  // the option left unchecked
  EXPECT_EQ(autostart.state(), Autostart::State::off);
  record_choice(1);  // chosen, but the Run value was removed outside Wrenfold since
  // A recorded 1 is not enough: without the Run value the state is off.
  EXPECT_EQ(autostart.state(), Autostart::State::off);
}

TEST_F(RunKeyAutostartTest, TheRunningExecutableByDefault) {
  // An empty path stands for the running executable.
  RunKeyAutostart own({}, root);
  own.set(true);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  EXPECT_EQ(run_value(), L"\"" + std::wstring(path) + L"\"");
}

}  // namespace
