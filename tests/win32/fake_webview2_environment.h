// SPDX-License-Identifier: GPL-3.0-or-later
// The fake web view that the stand-in DLLs for the toolkit's tests share (see
// fake_webview2_environment.cpp). Each DLL also exports, for the tests: fake_wv2_take_log,
// fake_wv2_deliver, fake_wv2_fail_environment and fake_wv2_fail_process.
#pragma once
#include <windows.h>

#include <string>

#include "platform/win32/webview2_api.h"

// Records one event in the DLL's log.
void fake_wv2_log(const std::wstring& event);
// Makes a fake environment for `handler`, completed on the calling thread's message loop, as the
// real entry points do (or fails as fake_wv2_fail_environment asked).
HRESULT fake_wv2_create_environment(
    LPCWSTR profile,
    wf::platform::win32::wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
