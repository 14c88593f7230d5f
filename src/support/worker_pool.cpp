// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/worker_pool.h"

#include <exception>
#include <string>
#include <thread>

#include "support/log.h"

namespace wf::support {

// Queues work and runs it on detached threads that loop in work(). The pool must be owned by a
// shared_ptr, as each thread holds one to it.
void WorkerPool::post(std::function<void()> fn) {
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    // A woken thread stays counted in idle_ until it takes its function off the queue, so both
    // sides match: two queued and one idle starts another thread.
    spawn = static_cast<int>(queue_.size()) > idle_;
  }
  if (spawn) {
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool got = cv_.wait_for(lock, IDLE_END, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) return;
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while fn runs, so that fn may call post itself.
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      wf::support::log::error_text(std::string("Toolkit worker failed: ") + e.what() + "\n");
    } catch (...) {
      wf::support::log::error_text("Toolkit worker failed\n");
    }
    lock.lock();
  }
}

}  // namespace wf::support
