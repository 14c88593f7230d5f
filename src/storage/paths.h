// SPDX-License-Identifier: GPL-3.0-or-later
// The per-user data folder, the single-instance lock and the paths of read-only resources.
#pragma once
#include <filesystem>
#include <string>

namespace wf::paths {

inline constexpr const char* SINGLE_INSTANCE_NAME = "wrenfold";

// The data folder ("Wrenfold" in APPDATA, else in the home folder), created on every call.
std::filesystem::path get_app_data_dir();

// Takes the single-instance lock, one per user (platform/instance_lock.h), held for the life of the
// process. False when another Wrenfold of this user holds it.
bool acquire_single_instance_lock();
// The same under another name; for tests.
bool acquire_single_instance_lock(const std::string& name);

// The full path of a read-only resource such as "assets/icon.ico": in the packaged build under the
// installed resource folder, in a development build beside the executable. Not checked for existence.
std::filesystem::path resource_path(const std::string& relative_path);

}  // namespace wf::paths
