// SPDX-License-Identifier: GPL-3.0-or-later
// Where the user's folders and the program itself are.
#pragma once
#include <filesystem>

namespace wf::platform {

// The folder under which the per-user data folder lives: APPDATA when set, else the home folder.
std::filesystem::path user_data_base();

// The folder for per-user data that stays on this machine (does not roam): on Windows the local
// application data folder (FOLDERID_LocalAppData), elsewhere $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share.
std::filesystem::path local_data_base();

// The folder that holds the running executable (the working folder when it cannot be told).
std::filesystem::path executable_dir();

}  // namespace wf::platform
