// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop portal's share of the Wayland layer on desktops whose compositor lets no ordinary
// client press keys, own the clipboard without a window, or grab keys (KDE, GNOME):
//   keys       the remote desktop session's keyboard, granted by the user once where the desktop
//              remembers it (the token kept in the data folder), at every start where it does not;
//   clipboard  the portal's clipboard of that session, where the portal has one (newer GNOME);
//   hotkeys    global shortcuts, where the portal has them; on GNOME without them, GNOME's custom
//              keyboard shortcuts that run `wrenfold --run NAME`.
// The session is started in the background: the desktop's dialog waits for nobody but the first
// press of a hotkey.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/wayland/parts.h"
#include "platform/linux/wayland/session.h"

namespace wf::platform::linux_os::wayland {

struct PortalNeeds {
  bool keys = true;
  bool clipboard = true;
  bool hotkeys = true;
};

struct PortalPieces {
  std::shared_ptr<KeyInjector> keys;      // absent: the portal has no remote desktop
  std::shared_ptr<Clipboard> clipboard;   // absent: the portal has no clipboard
  std::shared_ptr<HotkeySource> hotkeys;  // absent: neither global shortcuts nor GNOME's shortcuts
  // In words for the user, for the log and the settings window: what the desktop will ask and why,
  // and where Wrenfold's hotkeys are set.
  std::vector<std::string> notes;
};

// The pieces the portal serves of those `needs` asks for. `program` is what GNOME's shortcuts run;
// `data_dir` keeps the remote desktop permission; `tell` gets later notices (a hotkey the desktop
// gave no keys).
PortalPieces portal_pieces(Desktop desktop, PortalNeeds needs, const std::filesystem::path& program,
                           const std::filesystem::path& data_dir,
                           std::function<void(const std::string&)> tell);

// The file that keeps the remote desktop permission in the data folder.
inline constexpr const char* REMOTE_DESKTOP_TOKEN_FILE = "remote-desktop-token";

}  // namespace wf::platform::linux_os::wayland
