// SPDX-License-Identifier: GPL-3.0-or-later
#include "windows/webview_dispatch.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/services.h"
#include "support/log.h"
#include "support/threads.h"

namespace wf::webview_dispatch {
namespace {

// The meeting point of one run_and_wait call. Shared by the waiting caller and every copy of its
// set_result, so a late set_result finds it alive after the caller has returned.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable settled_cv;
  bool settled = false;
  std::any value;

  // Stores the value and marks the call settled in one step; later calls change nothing.
  void settle(std::any v) {
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      value = std::move(v);
      settled = true;
    }
    settled_cv.notify_all();
  }

  std::any wait() {
    std::unique_lock lock(mutex);
    settled_cv.wait(lock, [this] { return settled; });
    return value;
  }
};

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Hides every window that is open now; a window that cannot be hidden is left as it is.
void hide_all_windows() {
  const auto& toolkit = platform::services().toolkit;
  if (!toolkit) return;
  std::vector<std::shared_ptr<platform::Window>> snapshot;
  try {
    snapshot = toolkit->windows();
  } catch (...) {
    return;
  }
  for (const auto& window : snapshot) {
    try {
      if (window) window->hide();
    } catch (...) {
    }
  }
}

}  // namespace

struct Dispatcher::Impl {
  std::mutex mutex;
  std::condition_variable ready_cv;
  std::deque<Task> queue;
  bool stopped = false;  // the sentinel has been taken
  std::atomic<std::thread::id> loop_thread{};

  Task take() {
    std::deque<Task> dropped;  // posted behind the sentinel: never run; freed outside the lock
    std::unique_lock lock(mutex);
    ready_cv.wait(lock, [this] { return !queue.empty(); });
    Task task = std::move(queue.front());
    queue.pop_front();
    if (!task) {
      stopped = true;
      dropped.swap(queue);
    }
    lock.unlock();
    return task;
  }
};

Dispatcher::Dispatcher() : impl_(std::make_unique<Impl>()) {}
Dispatcher::~Dispatcher() = default;

void Dispatcher::run(Task task) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->queue.push_back(std::move(task));
  }
  impl_->ready_cv.notify_one();
}

void Dispatcher::stop() {
  run(Task{});
}

std::any Dispatcher::run_and_wait(Builder builder) {
  // The posted task would wait behind the one that waits for it: every window would stand still.
  if (on_dispatcher_thread()) throw std::logic_error("run_and_wait called on the dispatcher thread");
  auto rendezvous = std::make_shared<Rendezvous>();
  SetResult set_result = [rendezvous](std::any value) { rendezvous->settle(std::move(value)); };
  run([builder = std::move(builder), set_result] {
    try {
      builder(set_result);
    } catch (...) {
      // Nothing else would ever wake the caller: it gets the absent value, the loop logs the error.
      set_result(std::any{});
      throw;
    }
  });
  return rendezvous->wait();
}

void Dispatcher::dispatcher_entry(std::function<void()> on_ready) {
  impl_->loop_thread = std::this_thread::get_id();
  hide_all_windows();
  if (on_ready) support::threads::start_detached(std::move(on_ready));
  for (;;) {
    Task task = impl_->take();
    if (!task) break;
    try {
      task();
    } catch (...) {
      support::log::wrenfold("Webview dispatch error: " + message_of(std::current_exception()));
    }
  }
  impl_->loop_thread = std::thread::id{};
}

bool Dispatcher::on_dispatcher_thread() const {
  return impl_->loop_thread == std::this_thread::get_id();
}

Dispatcher& dispatcher() {
  // Deliberately never destroyed: detached threads may still post while the process ends.
  static Dispatcher* const instance = std::make_unique<Dispatcher>().release();
  return *instance;
}

void run(Task task) {
  dispatcher().run(std::move(task));
}
std::any run_and_wait(Builder builder) {
  return dispatcher().run_and_wait(std::move(builder));
}
void stop() {
  dispatcher().stop();
}
void dispatcher_entry(std::function<void()> on_ready) {
  dispatcher().dispatcher_entry(std::move(on_ready));
}
bool on_dispatcher_thread() {
  return dispatcher().on_dispatcher_thread();
}

}  // namespace wf::webview_dispatch
