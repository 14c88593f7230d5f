// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/output_redirect.h"

#include "platform/std_streams.h"
#include "storage/paths.h"
#include "support/log.h"

namespace wf::output_redirect {

void _redirect_output_when_packaged() {
#if WRENFOLD_PACKAGED
  redirect_output_to(paths::get_app_data_dir() / "wrenfold.log");
#endif
}

void redirect_output_to(const std::filesystem::path& log_file, std::uintmax_t limit) {
  std::filesystem::path previous = log_file;
  previous += ".1";
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(log_file, ec);
  if (ec) size = 0;
  if (size >= limit) {
    std::filesystem::rename(log_file, previous, ec);
    if (!ec) size = 0;
  }
  platform::redirect_std_streams(log_file);
  support::log::set_size_limit(limit, size,
                               [log_file, previous] { platform::rotate_std_streams(log_file, previous); });
}

}  // namespace wf::output_redirect
