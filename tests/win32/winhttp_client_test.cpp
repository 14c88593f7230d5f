// SPDX-License-Identifier: GPL-3.0-or-later
// The WinHTTP client against a real loopback server: the shared cases of http_client_cases.cpp, with
// the server (wf-http-test-server, started by the Wine suite) as a Linux process beside Wine.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "http_client_cases.h"
#include "platform/win32/winhttp_client.h"

#include <gtest/gtest.h>

namespace {

bool running_under_wine() {
  // Wine's ntdll exports this function and the one in Windows does not.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace

// "PORT FULL_PORT" from the suite: the test server and its listener with a full accept queue.
wf::test::HttpClientTarget wf::test::http_client_target() {
  HttpClientTarget target;
  if (const char* v = std::getenv("WF_HTTP_TEST_SERVER"))
    std::sscanf(v, "%d %d", &target.port, &target.full_port);
  target.make_client = [] { return std::make_unique<platform::win32::WinHttpClient>(); };
  target.stack_headers = {"Connection"};  // "Connection: Keep-Alive", on every request
  // Wine's WinHTTP hands a chunk over only once the next one has begun, and reads a chunked body
  // whose connection drops before the last chunk as a clean end; WinHTTP gives the client no way to
  // tell. Windows itself takes the strict branch of the cases.
  target.lax_chunked_bodies = running_under_wine();
  return target;
}

// What Internet Options' proxy settings come to where WinHTTP cannot find the proxy itself, and
// which hosts never go through one.
TEST(WinHttpProxy, TheUsersSettingsChooseTheProxy) {
  using wf::platform::win32::proxy_settings;
  using Kind = wf::platform::win32::ProxySettings::Kind;
  struct Case {
    bool auto_detect;
    const wchar_t* pac;
    const wchar_t* proxy;
    Kind kind;
  };
  for (const Case& c : {Case{false, L"", L"", Kind::direct}, Case{true, L"", L"", Kind::automatic},
                        Case{false, L"http://wpad.school.example/proxy.pac", L"", Kind::automatic},
                        Case{false, L"", L"proxy.office.example:8080", Kind::named},
                        Case{true, L"", L"proxy.office.example:8080", Kind::automatic}}) {
    const auto s = proxy_settings(c.auto_detect, c.pac, c.proxy, L"<local>");
    EXPECT_EQ(s.kind, c.kind) << c.auto_detect << " " << std::wstring(c.pac).size() << " "
                              << std::wstring(c.proxy).size();
    EXPECT_EQ(s.pac_url, c.pac);
    EXPECT_EQ(s.auto_detect, c.auto_detect);
    // The named proxy is kept beside a script, for when the script cannot be had.
    EXPECT_EQ(s.proxy, c.proxy);
  }
  for (const char* host : {"127.0.0.1", "127.12.0.1", "localhost", "LocalHost", "[::1]", "::1"})
    EXPECT_TRUE(wf::platform::win32::is_loopback_host(host)) << host;
  for (const char* host : {"example.org", "128.0.0.1", "10.0.0.1", "localhost.example.org", "[::2]"})
    EXPECT_FALSE(wf::platform::win32::is_loopback_host(host)) << host;
}
