// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/paths.h"

#include "platform/instance_lock.h"
#include "platform/user_folders.h"

#ifndef WRENFOLD_RESOURCE_DIR
#define WRENFOLD_RESOURCE_DIR "/usr/local/share/wrenfold"
#endif

namespace fs = std::filesystem;

namespace wf::paths {

fs::path get_app_data_dir() {
  fs::path dir = platform::user_data_base() / "Wrenfold";
  fs::create_directories(dir);  // an existing folder is fine; other failures throw
  return dir;
}

bool acquire_single_instance_lock() {
  return acquire_single_instance_lock(SINGLE_INSTANCE_NAME);
}

bool acquire_single_instance_lock(const std::string& name) {
  // Without a runtime folder the lock lies in the data folder (a folder that cannot be made is told
  // later, in words).
  return platform::hold_instance_lock(name, platform::user_data_base() / "Wrenfold");
}

fs::path resource_path(const std::string& relative_path) {
#if WRENFOLD_PACKAGED && !WRENFOLD_RESOURCES_BESIDE_EXECUTABLE
  fs::path base = WRENFOLD_RESOURCE_DIR;
#else
  fs::path base = platform::executable_dir();
#endif
  // The argument must be relative: with an absolute path, operator/ would discard the base and
  // return the argument alone.
  return base / fs::path(relative_path);
}

}  // namespace wf::paths
