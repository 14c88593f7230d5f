// SPDX-License-Identifier: GPL-3.0-or-later
// A clock for tests: time stands still until the test (or a sleep) moves it; sleeps return at once,
// advance the time and are recorded. After stop_after(n) sleeps, the next sleep throws Stopped, which
// ends an endless loop under test.
#pragma once
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/clock.h"

namespace wf::test {

class TestClock : public platform::Clock {
 public:
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("test clock stopped the loop") {}
  };

  explicit TestClock(double now = 1'800'000'000.0) : now_(now) {}

  double now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(double t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  void sleep(double seconds) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (stop_after_ >= 0 && static_cast<long>(sleeps_.size()) >= stop_after_) throw Stopped();
      sleeps_.push_back(seconds);
      now_ += seconds;
      hook = on_sleep_;
    }
    if (hook) hook();
  }
  // The n-th sleep from now on throws Stopped (n sleeps in all return normally).
  void stop_after(long n) {
    std::lock_guard lock(mutex_);
    stop_after_ = static_cast<long>(sleeps_.size()) + n;
  }
  // Runs after each sleep that returns (a test changes the world between loop rounds with it).
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  double now_;
  std::vector<double> sleeps_;
  long stop_after_ = -1;
  std::function<void()> on_sleep_;
};

}  // namespace wf::test
