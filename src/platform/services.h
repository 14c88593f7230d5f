// SPDX-License-Identifier: GPL-3.0-or-later
// The one seam through which the system reaches its platform services. The executable's main fills
// it with the real implementations; tests fill it with fakes.
#pragma once
#include <memory>

#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/http.h"
#include "platform/keyboard.h"
#include "platform/process.h"
#include "platform/toolkit.h"
#include "platform/tray.h"
#include "platform/window_focus.h"

namespace wf::platform {

struct Services {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<Toolkit> toolkit;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Autostart> autostart;  // empty where start at login is not offered
  std::shared_ptr<WindowFocus> windows;  // absent: the paste-back cannot check its target
  std::shared_ptr<Processes> processes;  // absent: the app starts no offline service of its own
};

// The process-wide services. Filled before any thread of the system starts.
Services& services();

}  // namespace wf::platform
