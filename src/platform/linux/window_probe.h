// SPDX-License-Identifier: GPL-3.0-or-later
// For tests and benchmarks: looking into a card window of either Linux toolkit (the in-process
// WebKit one and the one whose windows live in the card-window process).
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "platform/toolkit.h"

namespace wf::platform::linux_os {

class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  virtual nlohmann::json evaluate(const std::string& body) = 0;
  virtual unsigned long x11_id() = 0;
};

// Runs `body` as the body of an async script function in the window's page (once the page has
// loaded; it may `await`) and gives the value it returns, as JSON. Throws WindowError when the
// window is gone or the script fails.
inline nlohmann::json evaluate(Window& window, const std::string& body) {
  auto* probe = dynamic_cast<WindowProbe*>(&window);
  if (probe == nullptr) throw WindowError("not a card window of this platform");
  return probe->evaluate(body);
}

// The window's X11 window id (0 when it is not realised or not on X11).
inline unsigned long x11_id(Window& window) {
  auto* probe = dynamic_cast<WindowProbe*>(&window);
  return probe == nullptr ? 0 : probe->x11_id();
}

}  // namespace wf::platform::linux_os
