// The WinHTTP client against a real loopback server: the shared cases of http_client_cases.cpp, with
// the server (wf-http-test-server, started by the Wine suite) as a Linux process beside Wine.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "http_client_cases.h"
#include "platform/win32/winhttp_client.h"

namespace {

bool running_under_wine() {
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
