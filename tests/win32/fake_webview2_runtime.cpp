// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the WebView2 Runtime's client library (EmbeddedBrowserWebView.dll), for the
// toolkit's built-in loader under Wine: it records the arguments of its entry point and hands out
// the fake environment of fake_webview2_environment.cpp.
#include "win32/fake_webview2_environment.h"

using wf::platform::win32::wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

extern "C" {

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_kind, PCWSTR profile, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  fake_wv2_log(std::wstring(L"runtime:check running instance=") + (check_running_instance ? L"1" : L"0") +
               L" kind=" + std::to_wstring(runtime_kind) + L" options=" + (options ? L"given" : L"none"));
  return fake_wv2_create_environment(profile, handler);
}

__declspec(dllexport) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  return S_FALSE;
}
}
