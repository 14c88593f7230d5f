// SPDX-License-Identifier: GPL-3.0-or-later
// The data files on Windows: wide paths throughout, a new file created exclusively beside the
// target, flushed, then moved over it with MoveFileExW.
#include "platform/files.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <utility>

#include "platform/win32_os/win32_text.h"

namespace fs = std::filesystem;

namespace wf::platform {
namespace {

using win32::error_text;
using win32::narrow;

std::string shown(const fs::path& p) {
  return narrow(p.wstring());
}

// The errno that best names a Win32 error, for the system_error of a failed replace.
int errno_of(DWORD err) {
  switch (err) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    // Anything without a closer match counts as a general input/output error, so a caller always
    // gets a nonzero errno.
    default:
      return EIO;
  }
}

// Owns a file handle. The empty value is INVALID_HANDLE_VALUE, which is what CreateFileW returns
// on failure, not null.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // Gives up ownership, so the destructor will not close the handle a second time.
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

// The suffix goes onto the full path, so the temporary file sits in the target's own folder and
// the later move is a plain rename on one volume. With random bits 1a2b3c4d and counter 5,
// data.json becomes data.json.1a2b3c4d0005.tmp. The counter is shared by all threads and its
// printed part wraps after ffff; the generator is per thread and needs no lock.
fs::path temporary_name(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  wchar_t suffix[32];
  std::swprintf(suffix, 32, L".%08x%04x.tmp", static_cast<unsigned>(random()), counter++ & 0xffffu);
  fs::path temp = target;
  temp += suffix;
  return temp;
}

// Only the current user may open the file or folder: a protected DACL with one entry for the user's
// SID; `inheritance` passes it on to what a folder holds.
void restrict_to_owner(HANDLE file, DWORD inheritance = NO_INHERITANCE) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD size = 0;
  // This first call fails by design and only yields the size needed; the SID has a variable
  // length.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // The SID pointer leads into buffer, so buffer must outlive the building of the ACL.
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = inheritance;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(user->User.Sid);
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &access, nullptr, &acl) == ERROR_SUCCESS) {
      // The PROTECTED flag stops entries inherited from the parent folder; without it they would
      // stay in force beside the user's own.
      SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, acl, nullptr);
      LocalFree(acl);
    }
  }
  CloseHandle(token);
}

}  // namespace

// The base class is initialised before step_, so step is still intact when the message is built
// and is moved from only afterwards.
ReplaceError::ReplaceError(int err, std::string step, const fs::path& target)
    : std::system_error(err, std::generic_category(), step + " '" + shown(target) + "'"),
      step_(std::move(step)) {}

// A missing file or folder is an ordinary answer, nullopt; every other failure throws FileError.
// The limit is inclusive: with limit 10, ten bytes are returned and eleven are refused.
std::optional<std::string> read_data_file(const fs::path& path, std::size_t limit) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw FileError(error_text(err) + ": '" + shown(path) + "'");
  }
  // Checked before opening, because CreateFileW refuses a folder with a mere "access denied" here.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) throw FileError("Is a directory: '" + shown(path) + "'");
  Handle f{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // The file may have vanished since its attributes were read; that still counts as missing.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw FileError(error_text(err) + ": '" + shown(path) + "'");
  }
  // Names such as NUL open successfully but are devices, without a file's size or end.
  if (GetFileType(f.h) != FILE_TYPE_DISK) throw FileError("not a regular file: '" + shown(path) + "'");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.h, &size)) throw FileError(error_text(GetLastError()) + ": '" + shown(path) + "'");
  if (static_cast<unsigned long long>(size.QuadPart) > limit)
    throw FileError("larger than " + std::to_string(limit) + " bytes: '" + shown(path) + "'");
  std::string content(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t got = 0;
  // The size read above is only a first guess. With size 5 and limit 10, the buffer fills at 5 and
  // grows to min(11, 4101) = 11; a read of 0 bytes then ends the loop with got = 5. Had the file
  // grown past the limit, the eleventh byte would arrive and the check after the loop would throw.
  for (;;) {
    // The file may have grown since: read up to one byte beyond the limit to notice.
    if (got == content.size()) {
      if (content.size() > limit) break;
      content.resize(std::min(limit + 1, content.size() + 4096));
    }
    DWORD n = 0;
    if (!ReadFile(f.h, content.data() + got, static_cast<DWORD>(content.size() - got), &n, nullptr))
      throw FileError(error_text(GetLastError()) + ": '" + shown(path) + "'");
    if (n == 0) break;
    got += n;
  }
  if (got > limit) throw FileError("larger than " + std::to_string(limit) + " bytes: '" + shown(path) + "'");
  content.resize(got);
  return content;
}

// The target is not touched until the final move, so a failure in any earlier step leaves its old
// content in place. The step named in ReplaceError tells how far it came.
void replace_file(const fs::path& target, std::string_view content, FileAccess access) {
  fs::path temp;
  Handle f;
  // CREATE_NEW makes a new file or fails; it never opens an existing one.
  for (int attempt = 0; f.h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = temporary_name(target);
    // Share mode 0 keeps others from opening the file while it is being written. WRITE_DAC is what
    // lets restrict_to_owner change its access through this handle.
    f.h = CreateFileW(temp.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      // Only a name already taken is worth another try, with a fresh name; the 101st such clash
      // gives up.
      if (err != ERROR_FILE_EXISTS || attempt >= 100) throw ReplaceError(errno_of(err), "create", target);
    }
  }
  struct Remove {
    const fs::path& path;
    bool keep = false;
    ~Remove() {
      if (!keep) DeleteFileW(path.c_str());
    }
  } remove{temp};
  // Done while the file is still empty, so the restriction precedes the content. The move keeps
  // the temporary file's access list, which thus becomes the target's.
  if (access == FileAccess::owner_only) restrict_to_owner(f.h);
  for (std::size_t done = 0; done < content.size();) {
    DWORD n = 0;
    // Pieces of at most 1 MiB keep the length within a DWORD; 2.5 MiB goes out as 1, 1 and 0.5 MiB
    // when each write is complete.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
    if (!WriteFile(f.h, content.data() + done, chunk, &n, nullptr))
      throw ReplaceError(errno_of(GetLastError()), "write", target);
    done += n;
  }
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (!FlushFileBuffers(f.h)) throw ReplaceError(errno_of(GetLastError()), "flush", target);
  // The handle must be closed before the move, as its share mode 0 would block the rename. It is
  // released first so that it is not closed twice.
  if (!CloseHandle(f.release())) throw ReplaceError(errno_of(GetLastError()), "close", target);
  // A virus scanner or an indexer may hold the target for a moment.
  DWORD err = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // The temporary name no longer exists after the move, so there is nothing to delete.
      remove.keep = true;
      return;
    }
    err = GetLastError();
    // These three errors can be passing, so they are retried every 25 ms, for about half a second
    // over 20 attempts; any other error ends the loop at once.
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw ReplaceError(errno_of(err), "rename", target);
}

// Creates the file if missing. With FILE_APPEND_DATA but no FILE_WRITE_DATA, each write lands at
// the current end of the file, even when another process has appended in between.
void append_file(const fs::path& path, std::string_view content, FileAccess access) {
  // Others may read the file while it is appended to (the log of mails is read by tests and people).
  Handle f{CreateFileW(path.c_str(), FILE_APPEND_DATA | WRITE_DAC | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) throw FileError(error_text(GetLastError()) + ": '" + shown(path) + "'");
  if (GetFileType(f.h) != FILE_TYPE_DISK) throw FileError("not a regular file: '" + shown(path) + "'");
  if (access == FileAccess::owner_only) restrict_to_owner(f.h);
  for (std::size_t done = 0; done < content.size();) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
    if (!WriteFile(f.h, content.data() + done, chunk, &n, nullptr))
      throw FileError(error_text(GetLastError()) + ": '" + shown(path) + "'");
    done += n;
  }
}

// Returns false when the folder was already there, and then leaves its access as it is.
bool create_owner_folder(const fs::path& folder) {
  if (!fs::create_directories(folder)) return false;
  // A folder can be opened as a handle only with FILE_FLAG_BACKUP_SEMANTICS.
  Handle d{CreateFileW(folder.c_str(), WRITE_DAC | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  // The entry is inheritable, so files and folders created inside later get the same access.
  if (d.h != INVALID_HANDLE_VALUE) restrict_to_owner(d.h, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
  return true;
}

// Tries the path in the system's ANSI code page, then its short (8.3) form, and falls back to the
// first, inexact conversion when neither is exact.
std::string c_library_path(const fs::path& path) {
  const std::wstring& wide = path.native();
  auto ansi = [](const std::wstring& w, bool& exact) {
    BOOL lossy = FALSE;
    // WC_NO_BEST_FIT_CHARS makes a character without an exact equivalent count as lossy instead of
    // silently becoming a lookalike, which would name another file.
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.c_str(), static_cast<int>(w.size()),
                                      nullptr, 0, nullptr, &lossy);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.c_str(), static_cast<int>(w.size()), out.data(), n,
                          nullptr, &lossy);
    exact = !lossy;
    return out;
  };
  bool exact = false;
  std::string out = ansi(wide, exact);
  if (exact) return out;
  // The short form exists only for what exists: shorten the longest part of the path that does.
  fs::path existing = path, rest;
  while (!existing.empty() && GetFileAttributesW(existing.c_str()) == INVALID_FILE_ATTRIBUTES) {
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  std::wstring shortened(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetShortPathNameW(existing.c_str(), shortened.data(), static_cast<DWORD>(shortened.size()));
    if (n == 0) return out;
    // On success n excludes the terminator and is below the buffer size; if the buffer is too
    // small, n is the size needed including it, and the loop tries again.
    if (n < shortened.size()) {
      shortened.resize(n);
      break;
    }
    shortened.resize(n);
  }
  fs::path joined = rest.empty() ? fs::path(shortened) : fs::path(shortened) / rest;
  std::string short_form = ansi(joined.native(), exact);
  // The part that does not exist yet keeps its long name, so even the joined path may fail to
  // convert exactly.
  return exact ? short_form : out;
}

}  // namespace wf::platform
