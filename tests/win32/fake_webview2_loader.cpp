// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for Microsoft's WebView2Loader.dll, for the toolkit's tests under Wine: its one entry
// point hands out the fake environment of fake_webview2_environment.cpp.
#include "win32/fake_webview2_environment.h"

using wf::platform::win32::wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR browser_folder, LPCWSTR profile, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  fake_wv2_log(std::wstring(L"loader:browser folder=") + (browser_folder ? browser_folder : L"none") +
               L" options=" + (options ? L"given" : L"none"));
  return fake_wv2_create_environment(profile, handler);
}
