// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/x11_window_focus.h"

#include <thread>

#include "platform/linux/gtk_thread.h"
#include "platform/linux/x11_focus.h"

namespace wf::platform::linux_os {
namespace {

using namespace std::chrono_literals;

// How often the active window is read while waiting for it, and how often the request is repeated
// (a window manager busy with the closing popup may drop the first one).
constexpr auto kPoll = 5ms;
constexpr auto kRepeat = 250ms;
// Once the window is active, how long the keyboard focus gets to arrive in it; a window that takes
// the focus somewhere outside itself is then taken as active all the same.
constexpr auto kFocusBound = 300ms;
// After a request, how long the window must stay active with the focus before it counts: a closing
// window of ours hands the focus back while the window manager may still pick another window for
// it, and the active window can then change once more within a few milliseconds.
constexpr auto kSettle = 30ms;

unsigned long active_now() {
  unsigned long w = 0;
  run_on_gtk_thread([&] { w = linux_os::active_window(); });
  return w;
}

}  // namespace

std::optional<WindowId> X11WindowFocus::active_window() {
  const unsigned long w = active_now();
  if (w == 0) return std::nullopt;
  return WindowId{w};
}

bool X11WindowFocus::exists(WindowId window) {
  bool there = false;
  run_on_gtk_thread([&] { there = linux_os::exists(static_cast<unsigned long>(window)); });
  return there;
}

bool X11WindowFocus::activate(WindowId window, std::chrono::milliseconds bound) {
  const auto w = static_cast<unsigned long>(window);
  const auto start = std::chrono::steady_clock::now();
  auto last_request = start - kRepeat;
  bool requested = false;
  // When the window became active, and when the focus arrived in it; `never` while it is not.
  constexpr auto never = std::chrono::steady_clock::time_point::max();
  auto active_since = never, focused_since = never;
  while (true) {
    bool active = false, focused = false;
    run_on_gtk_thread([&] {
      active = linux_os::active_window() == w;
      focused = active && linux_os::holds_input_focus(w);
    });
    const auto now = std::chrono::steady_clock::now();
    if (!active) {
      active_since = focused_since = never;
    } else {
      if (active_since == never) active_since = now;
      if (!focused) focused_since = never;
      if (focused && focused_since == never) focused_since = now;
      // Already active with the focus when asked: nothing is moving, so no settling either.
      if (focused && (!requested || now - focused_since >= kSettle)) return true;
      if (now - active_since >= kFocusBound) return true;
    }
    if (now - start >= bound) return false;
    if (!active && now - last_request >= kRepeat) {
      bool there = true;
      run_on_gtk_thread([&] {
        there = linux_os::exists(w);
        if (there) linux_os::activate(w);
      });
      if (!there) return false;
      last_request = now;
      requested = true;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace wf::platform::linux_os
