// SPDX-License-Identifier: GPL-3.0-or-later
// Start at login through the user's Run key, in Wine's registry, under a scratch key of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/run_key_autostart.h"

using wf::platform::Autostart;
using wf::platform::win32::RunKeyAutostart;

namespace {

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

  // Task Manager's record of the Startup tab's switch: a state byte, then eleven more.
  void approve(unsigned char state) const {
    const std::wstring key = root + L"\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
    BYTE value[12] = {state, 0x11, 0x22};
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Wrenfold", REG_BINARY, value, sizeof value);
  }
  int approved_state() const {
    const std::wstring key = root + L"\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
    BYTE value[64];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"Wrenfold", RRF_RT_REG_BINARY, nullptr, value, &size) !=
        ERROR_SUCCESS)
      return -1;
    return value[0];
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

TEST(StartupApproved, EvenStatesStartOddOnesDoNot) {
  struct Case {
    std::string value;
    bool approved;
  };
  for (const Case& c : {Case{std::string("\x02", 1) + std::string(11, '\0'), true},
                        Case{std::string("\x06", 1) + std::string(11, '\x7f'), true},
                        Case{std::string("\x03", 1) + std::string(11, '\0'), false},
                        Case{std::string("\x07\x01", 2), false}, Case{"", true}}) {
    SCOPED_TRACE(c.value.empty() ? -1 : c.value[0]);
    EXPECT_EQ(wf::platform::win32::startup_approved(c.value), c.approved);
  }
}

// Disabled in Task Manager while the Run value stays: the switch shows off; turning it on enables
// it in Task Manager too; off removes Task Manager's record with the Run value.
TEST_F(RunKeyAutostartTest, TaskManagersStartupSwitchIsRespected) {
  autostart.set(true);
  approve(0x03);
  EXPECT_EQ(autostart.state(), Autostart::State::off);
  approve(0x07);
  EXPECT_EQ(autostart.state(), Autostart::State::off);
  approve(0x06);
  EXPECT_EQ(autostart.state(), Autostart::State::on);

  approve(0x03);
  autostart.set(true);
  EXPECT_EQ(autostart.state(), Autostart::State::on);
  EXPECT_EQ(approved_state(), 0x02);
  EXPECT_EQ(run_value(), L"\"C:\\Program Files\\Wren fold\\wrenfold.exe\"");

  autostart.set(false);
  EXPECT_EQ(autostart.state(), Autostart::State::off);
  EXPECT_EQ(approved_state(), -1);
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
