// Sending the process's standard output and standard error to a file.
#pragma once
#include <filesystem>

namespace wf::platform {

// Makes the file (created when missing, opened for appending) both standard output and standard
// error, line-buffered. Throws std::system_error when it cannot be opened or made the streams.
void redirect_std_streams(const std::filesystem::path& log_file);

}  // namespace wf::platform
