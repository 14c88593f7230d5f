/*
 * Runs a callable and then its follow-up on a detached thread, each in its own try block, because
 * an exception that leaves a thread's function terminates the process.
 */
#include "platform/threads.h"

#include <thread>

#include "platform/error_report.h"

namespace wf::threads {

void start_detached(std::function<void()> body, std::function<void()> after) {
  std::thread([body = std::move(body), after = std::move(after)] {
    try {
      if (body) body();
    } catch (...) {
      error_report::report(std::current_exception());
    }
    if (after) {
      try {
        after();
      } catch (...) {
        error_report::report(std::current_exception());
      }
    }
  }).detach();
}

}  // namespace wf::threads
