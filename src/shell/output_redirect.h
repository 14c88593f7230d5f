// Output of the packaged build: it has no console, so standard output and standard error go to one
// log file, wrenfold.log in the data folder, appended to on every start and never truncated.
#pragma once
#include <filesystem>

namespace wf::output_redirect {

// In the packaged build, sends standard output and standard error to wrenfold.log in the data
// folder; in a development build does nothing. Throws std::system_error when the file cannot be
// opened (start-up goes no further then).
void _redirect_output_when_packaged();

// Makes the file (created when missing, opened for appending) both standard output and standard
// error, line-buffered, so that every line reaches it when its line end is written.
void redirect_output_to(const std::filesystem::path& log_file);

}  // namespace wf::output_redirect
