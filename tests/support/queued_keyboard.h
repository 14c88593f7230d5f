// SPDX-License-Identifier: GPL-3.0-or-later
// A keyboard facility whose read_combination answers from a queue, blocking until an answer is
// queued; an answer "!message" fails with that message. Hotkeys and synthetic keys do nothing.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keyboard.h"

namespace wf::test {

class QueuedKeyboard : public platform::Keyboard {
 public:
  void add_hotkey(const std::string&, std::function<void()>) override {}
  void remove_hotkey(const std::string&) override {}
  void release_key(const std::string&) override {}
  void send(const std::string&) override {}
  std::string read_combination() override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    std::string a = q_.front();
    q_.erase(q_.begin());
    if (!a.empty() && a[0] == '!') throw platform::KeyboardError(a.substr(1));
    return a;
  }
  void push(std::string a) {
    {
      std::lock_guard lock(m_);
      q_.push_back(std::move(a));
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> q_;
};

}  // namespace wf::test
