// SPDX-License-Identifier: GPL-3.0-or-later
// Sending the process's standard output and standard error to a file.
#pragma once
#include <filesystem>

namespace wf::platform {

// Makes the file (created when missing, opened for appending, readable and writable by its owner
// alone, an existing one narrowed to that) both standard output and standard error, line-buffered.
// Throws std::system_error when it cannot be opened or made the streams.
void redirect_std_streams(const std::filesystem::path& log_file);

// Moves the log file the streams write to over `previous` (replacing it) and goes on in a new,
// empty log file at the same place. Throws std::system_error when the new file cannot be opened;
// the streams then still write to the moved file.
void rotate_std_streams(const std::filesystem::path& log_file, const std::filesystem::path& previous);

}  // namespace wf::platform
