// SPDX-License-Identifier: GPL-3.0-or-later
// Start at login on Windows: the value "Wrenfold" under the user's Run key
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Run) holding the quoted path of the executable.
// The choice itself is recorded as StartAtLogin (a DWORD, 0 or 1) under HKCU\Software\Wrenfold,
// which the installer writes too, so that an unchecked installer option reads as off. A start
// disabled in Task Manager's Startup tab (the binary value "Wrenfold" under
// ...\Explorer\StartupApproved\Run) reads as off, as Windows then does not start it; turning it
// on here enables it there too.
#pragma once
#include <string>

#include "platform/autostart.h"

namespace wf::platform::win32 {

class RunKeyAutostart : public Autostart {
 public:
  // `executable`: what the Run value starts; empty means the running executable. `root`: the key
  // under HKCU that stands for "Software" (tests use a scratch key).
  explicit RunKeyAutostart(std::wstring executable = {}, std::wstring root = L"Software");
  State state() override;
  void set(bool on) override;

 private:
  std::wstring executable_;
  std::wstring run_key_;
  std::wstring approved_key_;
  std::wstring app_key_;
};

// Whether Task Manager's StartupApproved record lets the Run value start.
bool startup_approved(const std::string& value);

}  // namespace wf::platform::win32
