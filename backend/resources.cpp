// SPDX-License-Identifier: GPL-3.0-or-later
#include "resources.h"

#include <cstdlib>

#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace wf::local_backend {

// Settles where data is read from and where the backend writes, with separate branches for Windows
// and other systems. The resource paths are worked out once, on first use, and shared from then
// on; the data and cache folders are computed at each call. Paths are only put together here,
// without checking that they exist.
const Resources& default_resources() {
  static const Resources r = [] {
#ifdef _WIN32
    // Installed beside wrenfold.exe: <folder>\backend\{scowl, en-us.lm.bin, en-us, cmudict-en-us.dict,
    // espeak-ng-data}.
    const fs::path base = platform::executable_dir() / "backend";
    // The last member is the folder that contains espeak-ng-data, hence base itself.
    return Resources{base / "scowl", base / "en-us.lm.bin", base / "en-us", base / "cmudict-en-us.dict",
                     base};
#else
    const fs::path model = "/usr/share/pocketsphinx/model/en-us";
    return Resources{"/usr/share/dict/scowl", model / "en-us.lm.bin", model / "en-us",
                     model / "cmudict-en-us.dict", fs::path()};
#endif
  }();
  return r;
}

fs::path default_data_dir() {
#ifdef _WIN32
  return platform::local_data_base() / "Wrenfold" / "backend";
#else
  return platform::local_data_base() / "wrenfold-local-backend";
#endif
}

fs::path default_cache_dir() {
#ifdef _WIN32
  return platform::local_data_base() / "Wrenfold" / "backend" / "cache";
#else
  // An absolute XDG_CACHE_HOME, else ~/.cache (the home folder being the parent of the local data base's
  // default, ~/.local/share).
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/')
    return fs::path(x) / "wrenfold-local-backend";
  // A relative or unset HOME is passed over, leaving a cache folder inside the data folder.
  if (const char* h = std::getenv("HOME"); h && h[0] == '/')
    return fs::path(h) / ".cache" / "wrenfold-local-backend";
  return platform::local_data_base() / "wrenfold-local-backend" / "cache";
#endif
}

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

fs::path from_utf8(const std::string& text) {
  // Going through char8_t marks the bytes as UTF-8; on Windows a plain char string would be read
  // in the system's code page.
  return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace wf::local_backend
