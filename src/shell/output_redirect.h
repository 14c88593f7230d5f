// SPDX-License-Identifier: GPL-3.0-or-later
// Output of the packaged build: it has no console, so standard output and standard error go to one
// log file, wrenfold.log in the data folder, appended to on every start. The log holds the texts
// the user corrected: it is the user's alone, and bounded: past MAX_LOG_BYTES it becomes
// wrenfold.log.1 (replacing the one before) and a new wrenfold.log begins.
#pragma once
#include <cstdint>
#include <filesystem>

namespace wf::output_redirect {

// In the packaged build, sends standard output and standard error to wrenfold.log in the data
// folder; in a development build does nothing. Throws std::system_error when the file cannot be
// opened (start-up goes no further then).
void _redirect_output_when_packaged();

inline constexpr std::uintmax_t MAX_LOG_BYTES = 5u << 20;

// Makes the file (created when missing, opened for appending) both standard output and standard
// error, line-buffered, so that every line reaches it when its line end is written; rotated past
// `limit` bytes, at this call and while the program runs.
void redirect_output_to(const std::filesystem::path& log_file, std::uintmax_t limit = MAX_LOG_BYTES);

}  // namespace wf::output_redirect
