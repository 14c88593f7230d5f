// The per-user data folder, the single-instance lock and the paths of read-only resources.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace wf::paths {

inline constexpr std::uint16_t SINGLE_INSTANCE_PORT = 51737;

// The data folder ("Wrenfold" in APPDATA, else in the home folder), created on every call.
std::filesystem::path get_app_data_dir();

// Takes the single-instance lock: a listening IPv4 socket on 127.0.0.1 (backlog 1, no address reuse)
// held for the life of the process. False when the port cannot be had.
bool acquire_single_instance_lock();
// The same on another port; for tests.
bool acquire_single_instance_lock(std::uint16_t port);

// The full path of a read-only resource such as "assets/icon.ico": in the packaged build under the
// installed resource folder, in a development build beside the executable. Not checked for existence.
std::filesystem::path resource_path(const std::string& relative_path);

}  // namespace wf::paths
