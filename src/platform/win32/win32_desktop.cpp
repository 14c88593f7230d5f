// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/win32_desktop.h"

#include "platform/win32_os/win32_text.h"
#include "support/web_address.h"

#include <windows.h>
// after windows.h
#include <objbase.h>
#include <shellapi.h>

#include <string>

namespace wf::platform::win32 {

bool Win32Desktop::open_url(const std::string& url) {
  if (!support::is_web_address(url)) return false;
  // The shell may use COM on the calling thread (a tray or bridge thread).
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  if (r <= 32) throw BrowserError("the shell could not open the address (error " + std::to_string(r) + ")");
  return true;
}

void Win32Desktop::show_info_message(const std::string& text, const std::string& caption) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace wf::platform::win32
