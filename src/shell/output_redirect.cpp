/*
 * Chooses the log file at compile time: without WRENFOLD_PACKAGED the first function is empty and
 * never asks for the data folder.
 */
#include "shell/output_redirect.h"

#include "platform/std_streams.h"
#include "storage/paths.h"

namespace wf::output_redirect {

void _redirect_output_when_packaged() {
#if WRENFOLD_PACKAGED
  redirect_output_to(paths::get_app_data_dir() / "wrenfold.log");
#endif
}

void redirect_output_to(const std::filesystem::path& log_file) {
  platform::redirect_std_streams(log_file);
}

}  // namespace wf::output_redirect
