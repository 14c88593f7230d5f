/*
 * Gives the program its process-level services: the data folder, file replacement, a port held as
 * the instance lock, output sent to a log, and stack traces. The functions are independent of each
 * other except for the stack pair, where capture_stack collects raw addresses and describe_stack
 * turns them into module names and offsets. File failures are thrown as std::system_error, while
 * the lock answers false.
 */
#include "platform/win32/win32_process.h"

#include <winsock2.h>
// after winsock2.h
#include <windows.h>
// after windows.h
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/win32/win32_text.h"

namespace wf::platform::win32 {

std::filesystem::path roaming_folder() {
  if (const wchar_t* a = _wgetenv(L"APPDATA"); a && *a) return std::filesystem::path(a);
  PWSTR known = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &known)) && known)
    out = std::filesystem::path(known);
  // The buffer is the caller's to free whether or not the call succeeded.
  if (known) CoTaskMemFree(known);
  if (!out.empty()) return out;
  if (const wchar_t* p = _wgetenv(L"USERPROFILE"); p && *p) return std::filesystem::path(p);
  // Reached only when both variables are missing or empty and the shell names no folder.
  return std::filesystem::current_path();
}

void replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  DWORD err = 0;
  // Up to 20 tries with 25 ms after each, so about half a second. Only the errors that a briefly
  // held file gives are tried again; a missing source, for one, ends the loop at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // MOVEFILE_COPY_ALLOWED is not given, so both paths must be on the same volume.
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::system_error(static_cast<int>(err), std::system_category(),
                          "cannot replace " + narrow(target.wstring()) + ": " + error_text(err));
}

bool acquire_loopback_lock(std::uint16_t port) {
  static std::once_flag started;
  // Winsock must be started before any socket call. Its result is not checked here: after a failed
  // start, socket fails and the lock reports false.
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  BOOL exclusive = TRUE;
  // Takes effect only when set before bind.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  // The lock must not pass to programs this one starts.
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

void redirect_output_to(const std::filesystem::path& log_file) {
  // Text still buffered goes to the old destination before the streams are reopened.
  std::fflush(stdout);
  std::fflush(stderr);
  // A program without a console starts with no standard streams: reopening gives it both.
  FILE* out = _wfreopen(log_file.c_str(), L"a", stdout);
  if (!out) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot open " + narrow(log_file.wstring()));
  }
  FILE* err_stream = _wfreopen(log_file.c_str(), L"a", stderr);
  if (!err_stream) {
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot open " + narrow(log_file.wstring()));
  }
  // The C runtime has no line buffering; unbuffered streams put each write in the file at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// Works on x64 registers. The context starts inside capture_stack and an address is stored after
// each unwinding step, so with `skip` 0 the first one lies in the caller.
std::vector<void*> capture_stack(unsigned skip) {
  // Walks the unwind tables (.pdata) frame by frame, as the system's own stack walkers do.
  std::vector<void*> frames;
  CONTEXT context{};
  RtlCaptureContext(&context);
  // The bound ends the walk on a damaged or very deep stack. It keeps at most 65 addresses
  // whatever `skip` is: with 2, depths 2 to 66.
  for (unsigned depth = 0; depth < 64 + skip + 1; ++depth) {
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (!fn) {
      // A leaf function: its return address is on top of the stack.
      context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
      context.Rsp += 8;
    } else {
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      // Rewrites `context` in place to the caller's registers; no exception handlers are run.
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, fn, &context, &handler_data, &establisher,
                       nullptr);
    }
    // A zero return address marks the outermost frame.
    if (context.Rip == 0) break;
    if (depth >= skip) frames.push_back(reinterpret_cast<void*>(context.Rip));
  }
  return frames;
}

std::string describe_stack(const std::vector<void*>& frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    HMODULE module = nullptr;
    std::string name = "?";
    auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    // The reference count is left alone, so there is no handle to free. An address outside every
    // module keeps "?" and is printed whole.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &module) &&
        module) {
      wchar_t path[MAX_PATH] = {0};
      GetModuleFileNameW(module, path, MAX_PATH);
      std::wstring p = path;
      name = narrow(p.substr(p.find_last_of(L"\\/") + 1));
      // The offset stays the same wherever the module is loaded: 0x140001234 in a module at
      // 0x140000000 gives 0x1234.
      address -= reinterpret_cast<std::uintptr_t>(module);
    }
    char line[96];
    std::snprintf(line, sizeof line, "  #%zu %s+0x%llx\n", i, name.c_str(), static_cast<unsigned long long>(address));
    out += line;
  }
  return out;
}

}  // namespace wf::platform::win32
