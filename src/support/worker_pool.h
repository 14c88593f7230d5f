// SPDX-License-Identifier: GPL-3.0-or-later
// Threads for work handed off by a toolkit (bridge calls, closed events): the pool grows while all
// its threads are busy, and a thread idle for a while ends. Threads are detached and keep the pool
// alive themselves, so work still queued when its owner goes runs all the same.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace wf::support {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  static constexpr std::chrono::seconds IDLE_END{30};

  // Runs fn on a worker. An error that leaves fn is logged.
  void post(std::function<void()> fn);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
};

}  // namespace wf::support
