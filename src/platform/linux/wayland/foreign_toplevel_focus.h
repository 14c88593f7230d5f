// SPDX-License-Identifier: GPL-3.0-or-later
// The window identity of the paste-back on wlroots compositors through the foreign-toplevel
// protocol: the compositor lists every top-level window with its state, tells which one is
// activated, and activates one on request.
#pragma once
#include <memory>

#include "platform/linux/wayland/wayland_connection.h"
#include "platform/window_focus.h"

namespace wf::platform::linux_os::wayland {

class ForeignToplevelFocus : public WindowFocus {
 public:
  // Null when the compositor offers no foreign-toplevel manager.
  static std::shared_ptr<ForeignToplevelFocus> create(std::shared_ptr<WaylandConnection> connection);
  ~ForeignToplevelFocus() override;

  // A number of this process's own for each window, given in the order the compositor lists them.
  std::optional<WindowId> active_window() override;
  bool exists(WindowId window) override;
  bool activate(WindowId window, std::chrono::milliseconds bound) override;

  struct State;

 private:
  explicit ForeignToplevelFocus(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace wf::platform::linux_os::wayland
