// SPDX-License-Identifier: GPL-3.0-or-later
// The window identity of the paste-back on Windows: the foreground top-level window, and bringing a
// window to the foreground again within the foreground-lock rules (a process may take the
// foreground when it received the last input, as after its hotkey; otherwise it joins the input
// state of the foreground window's thread for the moment of the switch).
#pragma once
#include <windows.h>

#include "platform/window_focus.h"

namespace wf::platform::win32 {

class Win32WindowFocus : public WindowFocus {
 public:
  std::optional<WindowId> active_window() override;
  bool exists(WindowId window) override;
  bool activate(WindowId window, std::chrono::milliseconds bound) override;
};

// One attempt at bringing a top-level window to the foreground: SetForegroundWindow, which Windows
// refuses (flashing the taskbar button instead) unless this process may take the foreground, then
// the same joined to the input state of the foreground window's thread, where the switch counts as
// that thread's own. True when the window is in front.
bool bring_forward(HWND window);

}  // namespace wf::platform::win32
