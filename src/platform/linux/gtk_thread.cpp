// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/gtk_thread.h"

#include <glib.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "support/log.h"

namespace wf::platform::linux_os {
namespace {

struct Call {
  std::function<void()> fn;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};

gboolean run_call(gpointer data) {
  auto& call = **static_cast<std::shared_ptr<Call>*>(data);
  try {
    call.fn();
  } catch (...) {
    call.error = std::current_exception();
  }
  {
    // error is written before done is set under the lock, so the waiter, which looks at done
    // first, sees it complete.
    std::lock_guard lock(call.mutex);
    call.done = true;
  }
  call.cv.notify_all();
  return G_SOURCE_REMOVE;
}

void free_call(gpointer data) {
  std::unique_ptr<std::shared_ptr<Call>>(static_cast<std::shared_ptr<Call>*>(data));
}

gboolean run_posted(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (const std::exception& e) {
    wf::support::log::error_text(std::string("GTK task failed: ") + e.what() + "\n");
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
}

}  // namespace

bool on_gtk_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

void run_on_gtk_thread(const std::function<void()>& fn) {
  // Queuing here and waiting would block the very thread that has to run the call.
  if (on_gtk_thread()) {
    fn();
    return;
  }
  auto call = std::make_shared<Call>();
  call->fn = fn;
  auto holder = std::make_unique<std::shared_ptr<Call>>(call);
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_call, holder.release(), free_call);
  std::unique_lock lock(call->mutex);
  call->cv.wait(lock, [&] { return call->done; });
  if (call->error) std::rethrow_exception(call->error);
}

void post_to_gtk_thread(std::function<void()> fn) {
  auto holder = std::make_unique<std::function<void()>>(std::move(fn));
  // Default priority, not the lower one usual for idle sources, so that a busy loop does not hold
  // tasks back.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, holder.release(), free_posted);
}

unsigned post_to_gtk_thread_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto holder = std::make_unique<std::function<void()>>(std::move(fn));
  return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted,
                            holder.release(), free_posted);
}

}  // namespace wf::platform::linux_os
