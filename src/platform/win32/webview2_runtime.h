// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the Microsoft Edge WebView2 Runtime without Microsoft's WebView2Loader.dll: a
// fixed-version runtime folder when one is named, otherwise the Evergreen runtime as its updater
// registers it (for the machine, then for the user), and inside it the runtime's own client
// library, which creates the web view environment through its export
// CreateWebViewEnvironmentWithOptionsInternal (declared in webview2_api.h).
#pragma once
#include <array>
#include <optional>
#include <string>

namespace wf::platform::win32 {

// The Evergreen (stable channel) runtime's updater key, below HKEY_LOCAL_MACHINE or
// HKEY_CURRENT_USER, in the 32-bit view; its string value kRuntimeFolderValue is the runtime's
// folder, whose last component is the runtime's version.
inline constexpr wchar_t kEvergreenClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t kRuntimeFolderValue[] = L"EBWebView";
// The environment variable that names a fixed-version runtime folder, as Microsoft's loader reads it.
inline constexpr wchar_t kFixedRuntimeVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// The oldest runtime build taken: the build of the SDK whose declarations webview2_api.h follows.
inline constexpr unsigned kMinimumRuntimeBuild = 1462;

// The kinds the client library's export takes.
enum class RuntimeKind : int { installed = 0, fixed_folder = 1 };

struct RuntimeClient {
  std::wstring library;  // <folder>\EBWebView\<architecture>\EmbeddedBrowserWebView.dll
  RuntimeKind kind = RuntimeKind::installed;
};

// The client library below a runtime folder, for this process's architecture (x64, x86, arm64).
std::wstring runtime_client_library(const std::wstring& runtime_folder);
// The four numbers of a version ("120.0.2210.91"), or nothing for anything else.
std::optional<std::array<unsigned, 4>> parse_runtime_version(const std::wstring& text);

// The runtime to use now. A fixed-version folder (`fixed_folder`, or else the folder that
// kFixedRuntimeVariable names) is used alone when given; otherwise the registered Evergreen
// runtime, per machine before per user, whose folder ends in a version not older than
// kMinimumRuntimeBuild. Only a client library that exists counts. Looked up afresh on every call,
// so that a runtime installed meanwhile is found.
std::optional<RuntimeClient> find_runtime(const std::wstring& fixed_folder = {});

}  // namespace wf::platform::win32
