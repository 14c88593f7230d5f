// SPDX-License-Identifier: GPL-3.0-or-later
// The single-instance lock: one Wrenfold per user. Held until the process ends, however it ends;
// the system releases it, so no stale lock survives a crash.
#pragma once
#include <filesystem>
#include <string>

namespace wf::platform {

// Takes the user's lock called `name` for the rest of the process's life; false when another
// process of this user holds it. On POSIX systems a locked file `name`.lock in the user's runtime
// folder ($XDG_RUNTIME_DIR, when it is an absolute folder of this user's), else in
// `fallback_folder`; on Windows a named mutex in the session's own namespace (Local\), so other
// users on the same computer, and other programs, never count as a running instance. A lock that
// cannot be made at all does not keep the user from the program: true then.
bool hold_instance_lock(const std::string& name, const std::filesystem::path& fallback_folder);

}  // namespace wf::platform
