// Process and storage services on Windows: the per-user data folder, replacing a file in one step,
// the single-instance lock, the packaged build's log file, and stack traces. Paths are wide
// (std::filesystem::path) throughout, so a profile folder such as "Zoë" works.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace wf::platform::win32 {

// The folder that holds the data folder: %APPDATA% when it is set and not empty (read anew on every
// call), else the roaming application data folder of the user's profile
// (SHGetKnownFolderPath(FOLDERID_RoamingAppData)), else %USERPROFILE%.
std::filesystem::path roaming_folder();

// Replaces `target` with `source` in one step (MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH), trying again for a moment while another program (a virus scanner, a
// search indexer) holds the target open. Throws std::system_error.
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Takes the single-instance lock: a listening IPv4 socket on 127.0.0.1:port with
// SO_EXCLUSIVEADDRUSE, so no other program can bind the port beside it, held until the process
// ends. False when the port cannot be bound (another instance, or any program on that port).
bool acquire_loopback_lock(std::uint16_t port);

// Points standard output and standard error at `log_file`, opened for appending (created when
// missing) as text: UTF-8 bytes as written, "\n" as CR LF, each write reaching the file at once.
// Throws std::system_error when the file cannot be opened.
void redirect_output_to(const std::filesystem::path& log_file);

// The return addresses of the calling thread's stack, innermost first, `skip` frames left out.
std::vector<void*> capture_stack(unsigned skip = 0);
// One line per frame: "  #N module+0xOFFSET" (mingw's debug information is not readable by the
// system's symbol handler, so frames name the module and offset; addr2line turns them into lines).
std::string describe_stack(const std::vector<void*>& frames);

}  // namespace wf::platform::win32
