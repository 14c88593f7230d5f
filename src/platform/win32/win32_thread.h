// SPDX-License-Identifier: GPL-3.0-or-later
// A thread of its own with a Win32 message loop and a message-only window, on which other threads
// run work and wait for it. The keyboard facility and the tray icon each run on one.
#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace wf::platform::win32 {

class MessageThread {
 public:
  // Window messages of the thread's window other than its own go to `handler` (on the thread);
  // returning false hands them to DefWindowProc. Throws std::runtime_error when the thread or its
  // window cannot be made. `message_only` false gives a hidden top-level window instead (the tray
  // needs one that receives broadcasts such as TaskbarCreated).
  using Handler = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT&)>;
  MessageThread(const std::wstring& name, Handler handler, bool message_only = true);
  // Ends the loop and waits for the thread.
  ~MessageThread();
  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;

  // Runs fn on the thread and returns when it is done; its exception reaches the caller. Called on
  // the thread itself it runs fn directly.
  void run(const std::function<void()>& fn);
  // Queues fn on the thread and returns at once.
  void post(std::function<void()> fn);
  bool on_thread() const;
  HWND window() const { return window_; }
  DWORD thread_id() const { return thread_id_; }

 private:
  static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);

  Handler handler_;
  HWND window_ = nullptr;
  DWORD thread_id_ = 0;
  std::thread thread_;
};

}  // namespace wf::platform::win32
