// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only file mappings on Windows (CreateFileMappingW, MapViewOfFile). The file is opened with
// delete sharing, so a newer file may still be renamed into its place while it is mapped.
#include "platform/mapped_file.h"

#include <windows.h>

#include <string>

#include "platform/win32_os/win32_text.h"

namespace wf::platform {
namespace {

std::string failure(DWORD err, const std::filesystem::path& path) {
  return win32::error_text(err) + ": '" + win32::narrow(path.wstring()) + "'";
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path, Access) {
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) throw FileError(failure(GetLastError(), path));
  if (GetFileType(file.h) != FILE_TYPE_DISK)
    throw FileError("not a regular file: '" + win32::narrow(path.wstring()) + "'");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.h, &size)) throw FileError(failure(GetLastError(), path));
  if (size.QuadPart == 0) return;
  Handle mapping{CreateFileMappingW(file.h, nullptr, PAGE_READONLY, 0, 0, nullptr)};
  if (!mapping.h) throw FileError(failure(GetLastError(), path));
  const void* view = MapViewOfFile(mapping.h, FILE_MAP_READ, 0, 0, 0);
  if (!view) throw FileError(failure(GetLastError(), path));
  data_ = static_cast<const char*>(view);
  size_ = static_cast<std::size_t>(size.QuadPart);
}

MappedFile::~MappedFile() {
  if (data_) UnmapViewOfFile(data_);
}

}  // namespace wf::platform
