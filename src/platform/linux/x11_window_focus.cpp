#include "platform/linux/x11_window_focus.h"

#include <thread>

#include "platform/linux/gtk_thread.h"
#include "platform/linux/x11_focus.h"

namespace wf::platform::linux_os {
namespace {

using namespace std::chrono_literals;

// How often the active window is read while waiting for it, and how often the request is repeated
// (a window manager busy with the closing popup may drop the first one).
constexpr auto kPoll = 10ms;
constexpr auto kRepeat = 250ms;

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
  while (true) {
    if (active_now() == w) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= bound) return false;
    if (now - last_request >= kRepeat) {
      bool there = true;
      run_on_gtk_thread([&] {
        there = linux_os::exists(w);
        if (there) linux_os::activate(w);
      });
      if (!there) return false;
      last_request = now;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace wf::platform::linux_os
