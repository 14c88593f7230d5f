// SPDX-License-Identifier: GPL-3.0-or-later
// An ordered record of what the fakes saw, shared by the fakes of one test so that the test can
// check the order of events across them. Safe to use from any thread.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wf::test {

class EventLog {
 public:
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events that start with the prefix, in order.
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }

  std::size_t count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }

  // Blocks (in real time) until an event equal to `event` has been added `times` times, or the
  // timeout has passed. Returns whether it was.
  bool wait_for(std::string_view event, std::size_t times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
    });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace wf::test
