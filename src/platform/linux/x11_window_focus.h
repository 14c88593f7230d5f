// SPDX-License-Identifier: GPL-3.0-or-later
// The window identity of the paste-back on X11: the active top-level window as the window manager
// reports it (_NET_ACTIVE_WINDOW), and making a window active again through the window manager.
// Callable from any thread except the GTK thread; each X11 call runs on the GTK thread.
#pragma once
#include "platform/window_focus.h"

namespace wf::platform::linux_os {

class X11WindowFocus : public WindowFocus {
 public:
  std::optional<WindowId> active_window() override;
  bool exists(WindowId window) override;
  bool activate(WindowId window, std::chrono::milliseconds bound) override;
};

}  // namespace wf::platform::linux_os
