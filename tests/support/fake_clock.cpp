// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fake_clock.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace wf::test {

// Keeps virtual time that moves only when a caller sleeps or advances it, and runs scheduled
// callbacks as it passes their times. Callbacks wait in a map ordered by time, and advance_to
// takes them out one by one on the calling thread. One mutex guards the time, the map and the
// hook; it is released before a callback or the hook runs, so either may call back into the clock.
FakeClock::FakeClock(std::shared_ptr<EventLog> log, double start) : log_(std::move(log)), now_(start) {}

std::string FakeClock::format(double seconds) {
  char buf[64];
  // Precision grows until the text parses back to the same double, so 0.05 already stops at one
  // digit.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, seconds);
    if (std::strtod(buf, nullptr) == seconds) break;
  }
  return buf;
}

void FakeClock::sleep(double seconds) {
  log_->add("sleep " + format(seconds));
  double target;
  {
    std::lock_guard lock(mutex_);
    slept_ += seconds;
    target = now_ + (seconds > 0 ? seconds : 0);
  }
  advance_to(target);
  std::function<void(double)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(seconds);
  // Other threads of the test get a chance to run, as they would during a real wait.
  std::this_thread::yield();
}

double FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::at(double t, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (t > now_) {
      due_.emplace(t, std::move(fn));
      return;
    }
  }
  fn();
}

void FakeClock::after(double delay, std::function<void()> fn) {
  at(now() + delay, std::move(fn));
}

void FakeClock::advance_to(double t) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      auto it = due_.begin();
      // A callback due exactly at t still runs, and one scheduled by another callback is found on
      // the next pass.
      if (it == due_.end() || it->first > t) {
        if (t > now_) now_ = t;
        return;
      }
      if (it->first > now_) now_ = it->first;
      fn = std::move(it->second);
      due_.erase(it);
    }
    fn();  // outside the lock: the callback may use the clock
  }
}

std::optional<double> FakeClock::next_due() const {
  std::lock_guard lock(mutex_);
  if (due_.empty()) return std::nullopt;
  return due_.begin()->first;
}

double FakeClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

void FakeClock::set_sleep_hook(std::function<void(double)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace wf::test
