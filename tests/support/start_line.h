// SPDX-License-Identifier: GPL-3.0-or-later
// A meeting point for threads that must start together, on a mutex and a condition variable (the
// C++20 barrier and latch hang under some thread implementations, Wine's among them).
#pragma once
#include <condition_variable>
#include <mutex>

namespace wf::test {

class StartLine {
 public:
  explicit StartLine(int parties) : waiting_(parties) {}
  StartLine(const StartLine&) = delete;
  StartLine& operator=(const StartLine&) = delete;

  // Counts in and returns once every party has.
  void arrive_and_wait() {
    std::unique_lock lock(m_);
    count_in();
    cv_.wait(lock, [this] { return waiting_ <= 0; });
  }
  // Counts in without waiting for the others.
  void arrive() {
    std::lock_guard lock(m_);
    count_in();
  }

 private:
  void count_in() {
    if (--waiting_ <= 0) cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  int waiting_;
};

}  // namespace wf::test
