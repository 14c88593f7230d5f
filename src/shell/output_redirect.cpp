#include "shell/output_redirect.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "storage/paths.h"

namespace wf::output_redirect {

void _redirect_output_when_packaged() {
#if WRENFOLD_PACKAGED
  redirect_output_to(std::filesystem::path(paths::get_app_data_dir()) / "wrenfold.log");
#endif
}

void redirect_output_to(const std::filesystem::path& log_file) {
#ifdef _WIN32
  int fd = ::_wopen(log_file.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
#endif
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + log_file.string());
  std::fflush(stdout);
  std::fflush(stderr);
  // One open file behind both streams: their lines never overwrite each other.
#ifdef _WIN32
  const bool ok = ::_dup2(fd, 1) == 0 && ::_dup2(fd, 2) == 0;
  int err = errno;
  ::_close(fd);
#else
  const bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  int err = errno;
  ::close(fd);
#endif
  if (!ok)
    throw std::system_error(err, std::generic_category(), "cannot redirect output to " + log_file.string());
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace wf::output_redirect
