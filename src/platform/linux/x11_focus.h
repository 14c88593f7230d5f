// SPDX-License-Identifier: GPL-3.0-or-later
// X11 help for the GTK toolkit on GDK's own connection (GTK thread only): the window that has the
// focus, handing the focus back to a window, and errors about windows that are already gone.
// Window ids are X11 window ids; 0 is none. Without an X11 display every call does nothing.
#pragma once

namespace wf::platform::linux_os {

// The window the window manager reports as active (_NET_ACTIVE_WINDOW), or 0.
unsigned long active_window();
// True when the keyboard focus (XGetInputFocus) is the window or one of its descendants.
bool holds_input_focus(unsigned long window);
// True when the window exists and is mapped and viewable.
bool viewable(unsigned long window);
// True when the window exists (mapped or not, e.g. minimised).
bool exists(unsigned long window);
// Asks the window manager to activate the window, as a pager would (so no focus-stealing rule
// refuses it).
void activate(unsigned long window);

// X errors on GDK's connection that only say a window of ours is already gone (destroyed from
// outside, e.g. by another client): GTK closes such a window as if asked to, so these errors must
// not end the process, as GDK's handler would. Everything else goes to the previous handler.
void install_x_error_handler();

}  // namespace wf::platform::linux_os
