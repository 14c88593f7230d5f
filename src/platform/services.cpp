// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/services.h"

#include <chrono>
#include <thread>

namespace wf::platform {

// Hands out one Services object, built on the first call, and implements the system clock in
// fractional seconds.
Services& services() {
  static Services s;
  return s;
}

void SystemClock::sleep(double seconds) {
  // Zero, negative and NaN durations return at once.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double SystemClock::now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace wf::platform
