/*
 * Ends the process directly, or through a replaceable hook kept behind one mutex.
 */
#include "shell/process_exit.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace wf::process_exit {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(int)>& hook() {
  static std::function<void(int)> h;
  return h;
}

}  // namespace

void end_process(int status) {
  // Copied out so that the hook runs unlocked and may itself call set_end_process_hook.
  std::function<void(int)> h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h) {
    h(status);
    std::abort();  // a hook that returns breaks the contract
  }
  // std::_Exit need not write out buffered output, so it is flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void set_end_process_hook(std::function<void(int status)> h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

}  // namespace wf::process_exit
