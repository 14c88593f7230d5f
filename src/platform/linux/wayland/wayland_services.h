// SPDX-License-Identifier: GPL-3.0-or-later
// The Wayland layer's choice of pieces per desktop, the best each offers:
//   keys       the virtual-keyboard protocol (wlroots);
//   hotkeys    sway bindings that run `wrenfold --run NAME` (sway); elsewhere the command alone,
//              which the user binds in the desktop's keyboard settings (explained in the log and
//              the settings window);
//   clipboard  the data-control protocol (wlroots, KDE);
//   windows    sway's tree (sway), the foreign-toplevel protocol (other wlroots compositors);
//              elsewhere the paste-back re-checks the selection instead.
// What no piece serves is said once in the log, in words, and the matching call fails with a clear
// message. The desktop portal's pieces (KDE, GNOME) plug in through the same interfaces (parts.h).
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/wayland/parts.h"
#include "platform/linux/wayland/session.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/wayland/wayland_keyboard.h"
#include "platform/window_focus.h"

namespace wf::platform::linux_os::wayland {

struct WaylandPieces {
  Desktop desktop = Desktop::other;
  std::shared_ptr<WaylandConnection> connection;  // absent when the compositor cannot be reached
  std::shared_ptr<KeyInjector> keys;
  std::shared_ptr<HotkeySource> hotkeys;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<WindowFocus> windows;
  std::vector<std::string> missing;  // what this desktop does not let Wrenfold do, in words
  std::vector<std::string> notes;    // what the desktop will ask the user, and why (portal_pieces.h)
};

// The pieces of the protocols this desktop's compositor offers, and where they fall short the
// desktop portal's (KDE, GNOME); `program` is the executable that compositor bindings run,
// `data_dir` keeps what the desktop granted.
WaylandPieces wayland_pieces(Desktop desktop, const std::filesystem::path& program,
                             const std::filesystem::path& data_dir = {});

// A clipboard that says why it cannot be used: every call throws ClipboardError with the reason.
std::shared_ptr<Clipboard> unavailable_clipboard(std::string reason);

// The line the log gets for the hotkey of a command on a desktop where Wrenfold cannot set it up:
// how the user binds `wrenfold --run NAME` themselves.
std::string hotkey_advice(Desktop desktop, const std::string& command, const std::string& combination);

}  // namespace wf::platform::linux_os::wayland
