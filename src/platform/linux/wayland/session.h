// SPDX-License-Identifier: GPL-3.0-or-later
// Which desktop layer a Linux session gets: the X11 one or the Wayland one, told from the session's
// environment, and which Wayland desktop runs (its pieces differ per desktop).
#pragma once
#include <string>

namespace wf::platform::linux_os::wayland {

enum class Layer { x11, wayland };

// The layer for a session whose WAYLAND_DISPLAY and XDG_SESSION_TYPE are these (null when unset).
// Wayland when the session says it is one, or when a Wayland display is named and the session does
// not say it is an X11 one (a compositor nested in an X11 desktop keeps the X11 layer); X11 else.
// DISPLAY plays no part: a Wayland session sets it too, for XWayland.
Layer choose_layer(const char* wayland_display, const char* session_type);
// The layer of this process's session.
Layer session_layer();

// The Wayland desktops whose pieces differ.
enum class Desktop { sway, wlroots, kde, gnome, other };

// The desktop running the session, from SWAYSOCK and XDG_CURRENT_DESKTOP (null when unset), which
// is a colon-separated list ("KDE", "ubuntu:GNOME", "sway").
Desktop choose_desktop(const char* swaysock, const char* current_desktop);
Desktop session_desktop();
// Its name in messages ("sway", "KDE Plasma", "GNOME", ...).
std::string desktop_name(Desktop desktop);

}  // namespace wf::platform::linux_os::wayland
