// SPDX-License-Identifier: GPL-3.0-or-later
// Programs the app starts on Windows: CreateProcessW without a console window, output into the log
// file, inside a job object that ends them when the app's last handle to it closes, so that they end
// with the app however it ends.
#include <windows.h>

#include <mutex>
#include <string>

#include "platform/process.h"
#include "platform/win32_os/win32_text.h"

namespace wf::platform {
namespace {

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE v = nullptr) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

std::string last_error_text(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text ? win32::narrow(text) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// The job every started program joins; held until the process ends, when the system closes it.
HANDLE the_job() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return j;
  }();
  return job;
}

class Win32Child final : public ChildProcess {
 public:
  Win32Child(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}

  bool alive() override { return WaitForSingleObject(process_.h, 0) == WAIT_TIMEOUT; }

  void stop(std::chrono::milliseconds grace) override {
    std::lock_guard lock(mutex_);
    if (!alive()) return;
    // A console program without a console of its own has no gentle way to be asked; it is ended.
    TerminateProcess(process_.h, 1);
    WaitForSingleObject(process_.h, static_cast<DWORD>(grace.count() > 0 ? grace.count() : 0) + 5000);
  }

  long id() const override { return static_cast<long>(pid_); }

 private:
  std::mutex mutex_;
  Handle process_;
  DWORD pid_;
};

class Win32Processes final : public Processes {
 public:
  std::unique_ptr<ChildProcess> start(const ProgramLaunch& launch) override {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle log(CreateFileW(launch.log_file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log.h)
      throw ProcessStartError("cannot open " + launch.log_file.string() + ": " +
                              last_error_text(GetLastError()));
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));

    std::wstring line;
    append_quoted(line, launch.program.wstring());
    for (const auto& a : launch.args) append_quoted(line, win32::widen(a));

    // Only the log and the empty input are handed down, not every inheritable handle of the app.
    HANDLE handed[2] = {log.h, null_in.h ? null_in.h : log.h};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string storage(size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
      throw ProcessStartError("cannot start a program: " + last_error_text(GetLastError()));
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed,
                              (null_in.h ? 2 : 1) * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = null_in.h;
    info.StartupInfo.hStdOutput = log.h;
    info.StartupInfo.hStdError = log.h;
    info.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(
        launch.program.c_str(), line.data(), nullptr, nullptr, TRUE,
        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
        nullptr, nullptr, &info.StartupInfo, &pi);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!ok)
      throw ProcessStartError("cannot start " + launch.program.string() + ": " + last_error_text(error));
    // Into the job before its first instruction runs, so nothing it starts escapes the job either.
    if (HANDLE job = the_job()) AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    return std::make_unique<Win32Child>(pi.hProcess, pi.dwProcessId);
  }

  std::string program_file_name(std::string_view name) const override { return std::string(name) + ".exe"; }
};

}  // namespace

std::shared_ptr<Processes> os_processes() {
  static auto processes = std::make_shared<Win32Processes>();
  return processes;
}

}  // namespace wf::platform
