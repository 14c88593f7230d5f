// SPDX-License-Identifier: GPL-3.0-or-later
// The sign-in window.
#pragma once

namespace wf::auth_window {

// Opens the sign-in window and blocks until it closes; true when the user ended up signed in.
// Never call on the dispatcher thread.
bool show_sign_in();

}  // namespace wf::auth_window
