// SPDX-License-Identifier: GPL-3.0-or-later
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
std::function<void()>& before_exit() {
  static std::function<void()> a;
  return a;
}
std::function<void(int)>& hook() {
  static std::function<void(int)> h;
  return h;
}

}  // namespace

void end_process(int status) {
  std::function<void(int)> h;
  std::function<void()> before;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
    before = before_exit();
  }
  if (before) before();
  if (h) {
    h(status);
    std::abort();  // a hook that returns breaks the contract
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void set_before_exit(std::function<void()> action) {
  std::lock_guard lock(hook_mutex());
  before_exit() = std::move(action);
}

void set_end_process_hook(std::function<void(int status)> h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

}  // namespace wf::process_exit
