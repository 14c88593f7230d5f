#include "platform/win32/win32_desktop.h"

#include "platform/win32/win32_text.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cctype>
#include <string>

namespace wf::platform::win32 {
namespace {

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
  return r > 32;
}

void Win32Desktop::show_info_message(const std::string& text, const std::string& caption) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace wf::platform::win32
