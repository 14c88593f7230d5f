// SPDX-License-Identifier: GPL-3.0-or-later
// Which top-level window is active, and making a window active again: the paste-back goes to the
// window that held the selection, not to whichever window has the focus by then.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

namespace wf::platform {

using WindowId = std::uint64_t;

class WindowFocus {
 public:
  virtual ~WindowFocus() = default;
  // The top-level window that is active now; absent when none is or it cannot be told.
  virtual std::optional<WindowId> active_window() = 0;
  // Whether the window is still there.
  virtual bool exists(WindowId window) = 0;
  // Asks the window manager to make the window active and waits, at most `bound`, until it is.
  // True when it is active.
  virtual bool activate(WindowId window, std::chrono::milliseconds bound) = 0;
};

}  // namespace wf::platform
