#include "platform/win32/win32_desktop.h"

#include <shellapi.h>
#include <windows.h>

#include <cctype>
#include <string>

namespace wf::platform::win32 {
namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// http:// or https:// followed by a host, without spaces or control characters.
bool is_web_address(const std::string& url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t rest = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  return rest && url.size() > rest && url[rest] != '/' && url[rest] != '?' && url[rest] != '#';
}

}  // namespace

bool Win32Desktop::open_url(const std::string& url) {
  if (!is_web_address(url)) return false;
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) throw BrowserError("the shell could not open the address (error " + std::to_string(r) + ")");
  return true;
}

void Win32Desktop::show_info_message(const std::string& text, const std::string& caption) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace wf::platform::win32
