// SPDX-License-Identifier: GPL-3.0-or-later
// The window dispatcher: one thread that runs every window operation, fed by a FIFO task queue.
// Any thread may post; callers that must wait for a window's outcome use run_and_wait (never on the
// dispatcher thread itself).
#pragma once
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace wf::webview_dispatch {

using Task = std::function<void()>;  // an empty Task is the stop sentinel
// Settles a run_and_wait call: the first call wins; never blocks; callable from any thread, also
// after the waiting call has returned. An empty std::any is the absent value.
using SetResult = std::function<void(std::any value)>;
using Builder = std::function<void(const SetResult& set_result)>;

// One task queue and the loop that drains it. The process has one (below); tests make their own.
class Dispatcher {
 public:
  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void run(Task task);
  std::any run_and_wait(Builder builder);
  void stop();
  void dispatcher_entry(std::function<void()> on_ready = nullptr);
  bool on_dispatcher_thread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide dispatcher; its queue exists from the first use, before the loop runs.
Dispatcher& dispatcher();

// Appends a task to the queue and returns at once.
void run(Task task);
// Posts builder(set_result) to the dispatcher and blocks until set_result has been called. A builder
// that fails before settling settles the absent value (its error is logged by the loop). Throws
// std::logic_error on the dispatcher thread, where it could never return.
std::any run_and_wait(Builder builder);

// Settles a run_and_wait_for<T> call with a value of its type; otherwise as SetResult.
template <typename T>
using SetValue = std::function<void(T value)>;

// run_and_wait with a result of one type: the value set, or nullopt when the builder failed before
// settling.
template <typename T>
std::optional<T> run_and_wait_for(std::function<void(const SetValue<T>& set_value)> builder) {
  std::any result = run_and_wait([builder = std::move(builder)](const SetResult& set_result) {
    builder(SetValue<T>([set_result](T value) { set_result(std::any(std::move(value))); }));
  });
  if (T* value = std::any_cast<T>(&result)) return std::move(*value);
  return std::nullopt;
}

// Posts the stop sentinel.
void stop();
// The dispatcher loop: hides every window, starts on_ready (when given) on a detached thread of
// its own, then runs tasks until the stop sentinel.
void dispatcher_entry(std::function<void()> on_ready = nullptr);

// True on the dispatcher thread.
bool on_dispatcher_thread();

}  // namespace wf::webview_dispatch
