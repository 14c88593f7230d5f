// SPDX-License-Identifier: GPL-3.0-or-later
// The tray icon and its menu: who is signed in, signing out, the update offer, the correction
// mode, the voice option, the settings window and quitting.
#pragma once
#include <memory>
#include <string>

#include "platform/tray.h"
#include "storage/app_state.h"

namespace wf::tray_menu {

// A new tray icon ("Wrenfold") with the image and the menu, not yet running.
std::shared_ptr<platform::TrayIcon> build_tray_icon();
// assets/icon.ico from the resource folder, or the placeholder when it cannot be loaded (logged).
platform::Image _make_tray_icon_image();

// The menu's actions; the tray runs them on its own thread.
void _open_settings();
void _set_mode(app_state::CorrectionMode mode);
void _toggle_voice_auto_fix();
void _open_update_url();
// Blocks while the sign-in window is open; a cancelled sign-in ends the process with status 0.
void _sign_out();
// Stops the icon and has the dispatcher destroy every window and stop.
void _quit(platform::TrayIcon& icon);

// The rule of the second item: "Signed in as {email}", or "Signed in as unknown".
std::string _signed_in_label();

}  // namespace wf::tray_menu
