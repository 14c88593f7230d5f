// SPDX-License-Identifier: GPL-3.0-or-later
// Time and waits. Every fixed wait of the system goes through this seam so that tests can check the
// order of events without sleeping for real.
#pragma once
#include <chrono>

namespace wf::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Blocks the calling thread for the given number of seconds.
  virtual void sleep(double seconds) = 0;
  // Wall-clock time, seconds since the Unix epoch with a fraction.
  virtual double now() = 0;
};

// The real clock: std::this_thread::sleep_for and the system clock.
class SystemClock : public Clock {
 public:
  void sleep(double seconds) override;
  double now() override;
};

}  // namespace wf::platform
