// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/run_key_autostart.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "platform/win32_os/win32_text.h"

namespace wf::platform::win32 {
namespace {

constexpr const wchar_t* kValueName = L"Wrenfold";
constexpr const wchar_t* kChoiceName = L"StartAtLogin";

std::wstring running_executable() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw AutostartError("cannot find the program's path: " + error_text(GetLastError()));
    // A count equal to the buffer size means the path was cut off, so only a smaller one is
    // accepted; otherwise the buffer doubles (260, 520, 1040 characters) and the call repeats.
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

bool value_exists(const std::wstring& key, const wchar_t* name) {
  return RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

void check(LSTATUS rc, const char* what) {
  if (rc != ERROR_SUCCESS)
    throw AutostartError(std::string(what) + ": " + error_text(static_cast<std::uint32_t>(rc)));
}

// The bytes of a binary value; absent when there is none.
std::optional<std::string> binary_value(const std::wstring& key, const wchar_t* name) {
  BYTE buf[64];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_BINARY, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buf), size);
}

}  // namespace

bool startup_approved(const std::string& value) {
  // Task Manager writes 12 bytes: a state (even: enabled, odd: disabled; 0x02, 0x06 against 0x03,
  // 0x07 in practice) and the time of the change. An unreadable record does not stop the start.
  if (value.empty()) return true;
  return (static_cast<unsigned char>(value[0]) & 1) == 0;
}

RunKeyAutostart::RunKeyAutostart(std::wstring executable, std::wstring root)
    : executable_(std::move(executable)),
      run_key_(root + L"\\Microsoft\\Windows\\CurrentVersion\\Run"),
      approved_key_(root + L"\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"),
      app_key_(root + L"\\Wrenfold") {}

Autostart::State RunKeyAutostart::state() {
  if (value_exists(run_key_, kValueName)) {
    // Disabled in Task Manager's Startup tab: Windows keeps the Run value but does not start it.
    const auto approved = binary_value(approved_key_, kValueName);
    return !approved || startup_approved(*approved) ? State::on : State::off;
  }
  // A choice was made (by the installer or the switch) and no Run value is there: off, also when
  // the value was removed outside Wrenfold.
  if (value_exists(app_key_, kChoiceName)) return State::off;
  return State::unset;
}

void RunKeyAutostart::set(bool on) {
  HKEY app = nullptr;
  check(RegCreateKeyExW(HKEY_CURRENT_USER, app_key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &app,
                        nullptr),
        "cannot record the choice");
  const DWORD choice = on ? 1 : 0;
  const LSTATUS wrote =
      RegSetValueExW(app, kChoiceName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&choice), sizeof(choice));
  RegCloseKey(app);
  check(wrote, "cannot record the choice");

  if (on) {
    const std::wstring command = L"\"" + (executable_.empty() ? running_executable() : executable_) + L"\"";
    HKEY run = nullptr;
    check(RegCreateKeyExW(HKEY_CURRENT_USER, run_key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &run,
                          nullptr),
          "cannot open the Run key");
    const LSTATUS rc =
        RegSetValueExW(run, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(run);
    check(rc, "cannot write the Run value");
    // Turned on here after it was disabled in Task Manager: enabled there too (as Task Manager
    // itself writes it), or Windows would go on skipping it.
    if (auto approved = binary_value(approved_key_, kValueName); approved && !startup_approved(*approved)) {
      const BYTE enabled[12] = {0x02};
      check(RegSetKeyValueW(HKEY_CURRENT_USER, approved_key_.c_str(), kValueName, REG_BINARY, enabled,
                            sizeof enabled),
            "cannot enable the start in the Startup list");
    }
  } else {
    const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key_.c_str(), kValueName);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) check(rc, "cannot remove the Run value");
    // Task Manager's record of a program no longer listed.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, approved_key_.c_str(), kValueName);
  }
}

}  // namespace wf::platform::win32
