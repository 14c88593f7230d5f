// SPDX-License-Identifier: GPL-3.0-or-later
// One process-wide instance of a kind (the settings store, the never-change list) that is made at its
// first use and may be replaced (the composition root, a test with a data folder of its own). Whoever
// asks for it shares it: a replaced instance lives on while anyone still holds it.
#pragma once
#include <memory>
#include <mutex>
#include <utility>

namespace wf::support {

template <typename T>
class SharedInstance {
 public:
  // The process's own. Never destroyed: detached threads may ask for it while the process ends.
  static SharedInstance& of_process() {
    static SharedInstance* const instance = std::make_unique<SharedInstance>().release();
    return *instance;
  }
  // The instance in place, else the one make() gives, which is put in place.
  template <typename Make>
  std::shared_ptr<T> get(Make&& make) {
    std::lock_guard lock(mutex_);
    if (!instance_) instance_ = std::forward<Make>(make)();
    return instance_;
  }
  // Puts `instance` in place; nullptr has the next get() make one.
  void use(std::shared_ptr<T> instance) {
    std::lock_guard lock(mutex_);
    instance_ = std::move(instance);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> instance_;
};

}  // namespace wf::support
