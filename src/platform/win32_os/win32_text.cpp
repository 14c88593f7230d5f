// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32_os/win32_text.h"

#include <windows.h>

namespace wf::platform::win32 {

// Converts in two passes: the first call, given no output buffer, returns the length in UTF-16
// units, and the second fills a string of that size.
std::wstring widen(std::string_view utf8) {
  // The API treats a zero length as an error, so empty text returns before it.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // With an explicit input length no terminator is counted, so n is the exact size of the result.
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string error_text(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  // Inserts are left unexpanded because no arguments are passed for placeholders such as %1.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  // GetModuleHandleW does not load the DLL; if it is not loaded, the system table is searched
  // instead.
  if (code >= 12000 && code < 12200) module = GetModuleHandleW(L"winhttp.dll");
  flags |= module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  const DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) text = narrow(std::wstring_view(buffer, n));
  if (buffer) LocalFree(buffer);
  // System messages end in a line break: for code 2, "...file specified.\r\n" becomes "...file
  // specified", so callers can append to it.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace wf::platform::win32
