// SPDX-License-Identifier: GPL-3.0-or-later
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

#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/listen_socket.h"
#include "platform/local_time.h"
#include "platform/std_streams.h"
#include "platform/user_folders.h"
#include "platform/win32_os/win32_text.h"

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

bool hold_instance_lock(const std::string& name, const fs::path&) {
  // The session's own namespace: one per user and session; a program of another user cannot take
  // the name from this one.
  const std::wstring object = L"Local\\Wrenfold-" + win32::widen(name);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, object.c_str());
  if (!mutex) return GetLastError() != ERROR_ACCESS_DENIED;  // denied: it exists, another's holds it
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  // Held until the process ends; the system closes the handle however it ends.
  return true;
}

void redirect_std_streams(const fs::path& log_file) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The log holds the texts the user corrected: an access list for the user alone.
  try {
    append_file(log_file, "", FileAccess::owner_only);
  } catch (const FileError& e) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied), e.what());
  }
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

void rotate_std_streams(const fs::path& log_file, const fs::path& previous) {
  std::fflush(stdout);
  std::fflush(stderr);
  // An open file cannot be renamed here: the streams let go of it first.
  for (FILE* stream : {stdout, stderr}) _wfreopen(L"NUL", L"a", stream);
  std::error_code ec;
  fs::rename(log_file, previous, ec);  // replaces an older previous file
  redirect_std_streams(log_file);
  if (ec) throw std::system_error(ec, "cannot move " + win32::narrow(log_file.wstring()));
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
