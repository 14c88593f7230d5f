// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/webview2_runtime.h"

#include <windows.h>

#include <vector>

namespace wf::platform::win32 {
namespace {

// Locates the WebView2 client library by reading the environment, the registry and file
// attributes; it loads nothing and keeps no state between calls. find_runtime leads: a named
// folder goes straight to runtime_client_library and the file check, while a registered folder
// must first yield a version that parse_runtime_version accepts. The helpers report failure as an
// empty string, so callers need not tell a missing setting from an unreadable one.
bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring environment_variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  // The first call counts the terminating null and the second does not: a three-character value
  // gives size 4, then n 3. If the variable grew in between, n is at least size and the result is
  // empty, not cut short.
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(n < size ? n : 0);
  return value;
}

// The runtime folder registered below `root`, or empty.
std::wstring registered_folder(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kEvergreenClientStateKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return {};
  std::wstring folder;
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, kRuntimeFolderValue, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes > 0) {
    // Registry strings may lack a terminating null, so one extra zeroed element ends the text. The
    // division rounds down, which the same element makes up for: 7 bytes give 3 + 1 elements, or 8
    // bytes.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, kRuntimeFolderValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &bytes) == ERROR_SUCCESS)
      folder = buffer.data();
  }
  RegCloseKey(key);
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  // No trailing separator is left, because find_runtime reads the version from whatever follows
  // the last one.
  return folder;
}

}  // namespace

std::wstring runtime_client_library(const std::wstring& runtime_folder) {
#if defined(__aarch64__) || defined(_M_ARM64)
  constexpr wchar_t arch[] = L"arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  constexpr wchar_t arch[] = L"x64";
#else
  constexpr wchar_t arch[] = L"x86";
#endif
  std::wstring path = runtime_folder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  return path + L"EBWebView\\" + arch + L"\\EmbeddedBrowserWebView.dll";
}

std::optional<std::array<unsigned, 4>> parse_runtime_version(const std::wstring& text) {
  std::array<unsigned, 4> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != L'.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned long value = 0;
    while (at < text.size() && text[at] >= L'0' && text[at] <= L'9' && at - start < 9)
      value = value * 10 + static_cast<unsigned long>(text[at++] - L'0');
    // Nine digits always fit an unsigned, so a tenth digit is refused here instead of overflowing.
    // "120.0.2210.91" gives {120, 0, 2210, 91}; "120..1.2" fails because its second number has no
    // digits.
    if (at == start || (at < text.size() && text[at] >= L'0' && text[at] <= L'9')) return std::nullopt;
    parts[i] = static_cast<unsigned>(value);
  }
  if (at != text.size()) return std::nullopt;
  return parts;
}

std::optional<RuntimeClient> find_runtime(const std::wstring& fixed_folder) {
  const std::wstring fixed =
      fixed_folder.empty() ? environment_variable(kFixedRuntimeVariable) : fixed_folder;
  if (!fixed.empty()) {
    RuntimeClient client{runtime_client_library(fixed), RuntimeKind::fixed_folder};
    if (is_file(client.library)) return client;
    return std::nullopt;
  }
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const std::wstring folder = registered_folder(root);
    if (folder.empty()) continue;
    const auto slash = folder.find_last_of(L"\\/");
    const auto version =
        parse_runtime_version(slash == std::wstring::npos ? folder : folder.substr(slash + 1));
    // Only the third number is compared: 120.0.2210.91 passes with 2210. A refused folder does not
    // end the search, so the user's registration still gets its turn after the machine's.
    if (!version || (*version)[2] < kMinimumRuntimeBuild) continue;
    RuntimeClient client{runtime_client_library(folder), RuntimeKind::installed};
    if (is_file(client.library)) return client;
  }
  return std::nullopt;
}

}  // namespace wf::platform::win32
