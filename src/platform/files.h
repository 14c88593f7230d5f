// SPDX-License-Identifier: GPL-3.0-or-later
// The data files on disk: a bounded read that accepts only regular files, and an atomic replace.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace wf::platform {

// The line end of text files written for the user to read: CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr const char* TEXT_LINE_END = "\r\n";
#else
inline constexpr const char* TEXT_LINE_END = "\n";
#endif

// The largest data file read (settings, session): anything bigger is not one of ours.
inline constexpr std::size_t DATA_FILE_LIMIT = 1024 * 1024;

// A data file that exists but cannot be used: not a regular file (a folder, a FIFO, a device), larger
// than the limit, or unreadable.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of a regular file of at most `limit` bytes; nullopt when nothing exists at the
// path. Never blocks on a FIFO or a device. Throws FileError otherwise.
std::optional<std::string> read_data_file(const std::filesystem::path& path,
                                          std::size_t limit = DATA_FILE_LIMIT);

// A replace_file that failed; step() names the step ("create", "write", "flush", "close", "rename").
class ReplaceError : public std::system_error {
 public:
  ReplaceError(int err, std::string step, const std::filesystem::path& target);
  const std::string& step() const { return step_; }

 private:
  std::string step_;
};

enum class FileAccess { normal, owner_only };

// Writes `content` to a new temporary file created exclusively in the target's folder (never through
// a symlink), flushes it to disk and renames it over the target, so the target is always either the
// old file or the new one, whole. owner_only: readable and writable by the owner alone. On failure
// the target is untouched and no temporary file is left. Throws ReplaceError.
void replace_file(const std::filesystem::path& target, std::string_view content,
                  FileAccess access = FileAccess::normal);

// Adds `content` at the end of the file, which is created when missing (never through a symlink on
// POSIX). owner_only: the file is readable and writable by its owner alone afterwards, an existing
// one with wider rights narrowed. An empty `content` only makes sure the file exists. Throws
// FileError.
void append_file(const std::filesystem::path& path, std::string_view content,
                 FileAccess access = FileAccess::normal);

// Creates the folder and its missing parents; the last one, when made here, is its owner's alone
// (on Windows through an access list that the files made in it inherit). True when it was made; an
// existing folder keeps its rights. Throws std::filesystem::filesystem_error.
bool create_owner_folder(const std::filesystem::path& folder);

// The path as the C library's narrow calls (fopen) take it: the bytes as they are on POSIX; on
// Windows the ANSI code page, or the short 8.3 form of the path when the long one does not fit it.
std::string c_library_path(const std::filesystem::path& path);

}  // namespace wf::platform
