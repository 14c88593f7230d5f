// SPDX-License-Identifier: GPL-3.0-or-later
// A visible test window on a thread of its own that holds the keyboard focus and records the keys
// it receives. Wine delivers hotkeys and synthetic keys only while one of its windows has the focus.
#pragma once
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace wf::test {

class FocusedWindow {
 public:
  FocusedWindow();
  ~FocusedWindow();
  HWND hwnd() const { return hwnd_; }
  // Virtual keys of the WM_KEYDOWN and WM_SYSKEYDOWN messages seen so far.
  std::vector<unsigned> keys_down();
  // Those of them that arrived while a Windows key was down.
  std::vector<unsigned> keys_down_with_windows_key();
  // Takes the focus back (another window may have taken it).
  void focus();

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  std::thread thread_;
  std::atomic<HWND> hwnd_{nullptr};
  DWORD thread_id_ = 0;
  std::mutex mutex_;
  std::vector<unsigned> keys_;
  std::vector<unsigned> keys_with_windows_;
};

// Polls `done` every 10 ms for up to `ms` milliseconds.
template <typename F>
bool eventually(F done, int ms = 3000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    Sleep(10);
  }
  return done();
}

}  // namespace wf::test
