// SPDX-License-Identifier: GPL-3.0-or-later
// The settings window.
#pragma once

namespace wf::settings_window {

// Opens the settings window through the dispatcher and returns at once; does nothing while one is
// open.
void open_settings();

}  // namespace wf::settings_window
