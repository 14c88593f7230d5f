// SPDX-License-Identifier: GPL-3.0-or-later
// The hook that tests and benchmarks set on either Linux toolkit to learn when a window with a page
// is on screen: called with the window's title on a worker thread of the toolkit's pool, never
// under the toolkit's own locks.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "support/worker_pool.h"

namespace wf::platform::linux_os {

class ShownObserver {
 public:
  void set(std::function<void(const std::string& title)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }

  void notify(const std::string& title, support::WorkerPool& pool) const {
    std::function<void(const std::string&)> observer;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
    }
    if (observer) pool.post([observer, title] { observer(title); });
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(const std::string&)> observer_;
};

}  // namespace wf::platform::linux_os
