// The per-process OS services on Windows: user folders, the single-instance lock, the standard
// streams and the local time.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/console_process.h"

#include "platform/instance_lock.h"
#include "platform/listen_socket.h"
#include "platform/local_time.h"
#include "platform/std_streams.h"
#include "platform/user_folders.h"
#include "platform/win32/win32_text.h"

namespace fs = std::filesystem;

namespace wf::platform {

fs::path user_data_base() {
  // Read anew on every call, as wide text: a profile folder such as "Zoë" must survive.
  if (const wchar_t* a = _wgetenv(L"APPDATA"); a && *a) return fs::path(a);
  PWSTR known = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &known)) && known)
    out = fs::path(known);
  if (known) CoTaskMemFree(known);
  if (!out.empty()) return out;
  if (const wchar_t* p = _wgetenv(L"USERPROFILE"); p && *p) return fs::path(p);
  return fs::current_path();
}

void set_exclusive_listener(std::uintptr_t socket) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
}

void widen_backlog(std::uintptr_t socket, int backlog) {
  ::listen(static_cast<SOCKET>(socket), backlog);
}

fs::path local_data_base() {
  PWSTR known = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &known)) && known)
    out = fs::path(known);
  if (known) CoTaskMemFree(known);
  if (!out.empty()) return out;
  if (const wchar_t* a = _wgetenv(L"LOCALAPPDATA"); a && *a) return fs::path(a);
  return user_data_base();
}

fs::path executable_dir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fs::current_path();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return fs::path(path).parent_path();
}

bool hold_loopback_port(std::uint16_t port) {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  // Without it another program could bind the same port beside this one (SO_REUSEADDR) and the
  // lock would hold nothing.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  // Programs this one starts do not inherit the lock.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) {
    ::closesocket(s);
    return false;
  }
  // Held until the process ends; the system releases the port however it ends.
  return true;
}

void redirect_std_streams(const fs::path& log_file) {
  std::fflush(stdout);
  std::fflush(stderr);
  // A program without a console starts without standard streams: reopening gives it both, in text
  // mode ("\n" becomes CR LF), appending, the bytes (UTF-8) as written.
  for (FILE* stream : {stdout, stderr}) {
    if (!_wfreopen(log_file.c_str(), L"a", stream)) {
      const int err = errno;
      throw std::system_error(err, std::generic_category(),
                              "cannot open " + win32::narrow(log_file.wstring()));
    }
    // The C runtime has no line buffering: unbuffered, each line reaches the file as it is written.
    std::setvbuf(stream, nullptr, _IONBF, 0);
  }
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

std::vector<std::string> utf8_arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return out;
  for (int i = 1; i < n; ++i) out.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

namespace {

std::function<void()>& stop_call() {
  static std::function<void()> call;
  return call;
}

// Runs on a thread the system starts for the event. For closing, logging off and shutting down the
// system ends the process when this returns; stop() ends it first.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      static std::once_flag once;
      std::call_once(once, [] { stop_call()(); });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void on_stop_request(std::function<void()> stop) {
  stop_call() = std::move(stop);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace wf::platform
