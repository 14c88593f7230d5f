// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/threads.h"

#include <thread>

#include "support/error_report.h"

namespace wf::support::threads {

// Runs body and after in separate try blocks, since an exception leaving a thread's function would
// end the process. Whatever the two closures refer to must outlive the detached thread.
void start_detached(std::function<void()> body, std::function<void()> after) {
  std::thread([body = std::move(body), after = std::move(after)] {
    try {
      if (body) body();
    } catch (...) {
      support::error_report::report(std::current_exception());
    }
    if (after) {
      try {
        after();
      } catch (...) {
        support::error_report::report(std::current_exception());
      }
    }
  }).detach();
}

}  // namespace wf::support::threads
