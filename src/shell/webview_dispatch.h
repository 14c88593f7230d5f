// The window dispatcher: one thread that runs every window operation, fed by a FIFO task queue.
// Any thread may post; callers that must wait for a window's outcome use run_and_wait (never on the
// dispatcher thread itself).
#pragma once
#include <any>
#include <functional>
#include <memory>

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
// Posts the stop sentinel.
void stop();
// The dispatcher loop: hides every window, starts on_ready (when given) on a detached thread of
// its own, then runs tasks until the stop sentinel.
void dispatcher_entry(std::function<void()> on_ready = nullptr);

// True on the dispatcher thread.
bool on_dispatcher_thread();

}  // namespace wf::webview_dispatch
