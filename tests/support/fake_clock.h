// SPDX-License-Identifier: GPL-3.0-or-later
// A clock for tests: sleep advances virtual time at once instead of waiting, records each wait in
// the event log ("sleep 0.05"), and runs the callbacks scheduled for the virtual times it passes,
// so that a fake application can answer "late" in virtual time.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "support/event_log.h"

namespace wf::test {

class FakeClock : public platform::Clock {
 public:
  explicit FakeClock(std::shared_ptr<EventLog> log = std::make_shared<EventLog>(),
                     double start = 1'000'000.0);

  // Logs "sleep S", moves virtual time on by `seconds` running every callback that falls due on the
  // way (in the order of their times), then runs the sleep hook, if any, on the calling thread.
  void sleep(double seconds) override;
  double now() override;

  // Runs fn once virtual time reaches t (at once, on this thread, when it already has).
  void at(double t, std::function<void()> fn);
  void after(double delay, std::function<void()> fn);
  // Moves virtual time on to t without logging a wait, running the callbacks due by then.
  void advance_to(double t);
  // The time of the next scheduled callback.
  std::optional<double> next_due() const;
  // The sum of every sleep so far.
  double slept() const;
  // Called after each sleep with its duration; a test may block a command here.
  void set_sleep_hook(std::function<void(double seconds)> hook);

  const std::shared_ptr<EventLog>& log() const { return log_; }

  // "0.05", "1.5": the shortest text that reads back as the same double.
  static std::string format(double seconds);

 private:
  std::shared_ptr<EventLog> log_;
  mutable std::mutex mutex_;
  double now_;
  double slept_ = 0;
  std::multimap<double, std::function<void()>> due_;
  std::function<void(double)> hook_;
};

}  // namespace wf::test
