// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/win32_thread.h"

#include <exception>
#include <future>
#include <stdexcept>

#include "platform/win32_os/win32_text.h"

namespace wf::platform::win32 {
namespace {

constexpr UINT kRunMessage = WM_APP + 0x3A0;
constexpr UINT kQuitMessage = WM_APP + 0x3A1;

}  // namespace

MessageThread::MessageThread(const std::wstring& name, Handler handler, bool message_only)
    : handler_(std::move(handler)) {
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, name, message_only, &ready] {
    thread_id_ = GetCurrentThreadId();
    const std::wstring cls = L"WrenfoldThread_" + name;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &MessageThread::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls.c_str();
    RegisterClassExW(&wc);  // already registered by an earlier instance: fine
    window_ = CreateWindowExW(0, cls.c_str(), name.c_str(), 0, 0, 0, 0, 0,
                              message_only ? HWND_MESSAGE : nullptr, nullptr, wc.hInstance, this);
    if (!window_) {
      ready.set_exception(std::make_exception_ptr(std::runtime_error(
          "Cannot create a window for the " + narrow(name) + " thread: " + error_text(GetLastError()))));
      return;
    }
    ready.set_value();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    DestroyWindow(window_);
  });
  try {
    started.get();
  } catch (...) {
    // The thread body is returning by now, but the std::thread is still joinable; destroying it
    // unjoined would call std::terminate.
    thread_.join();
    throw;
  }
}

MessageThread::~MessageThread() {
  if (on_thread()) {
    thread_.detach();
    PostQuitMessage(0);
    return;
  }
  PostMessageW(window_, kQuitMessage, 0, 0);
  thread_.join();
}

bool MessageThread::on_thread() const {
  return GetCurrentThreadId() == thread_id_;
}

void MessageThread::run(const std::function<void()>& fn) {
  if (on_thread()) {
    fn();
    return;
  }
  // A packaged_task cannot be copied and std::function needs a copyable target, so the queued
  // function holds a reference to it. The references stay valid because this frame waits in
  // done.get().
  std::packaged_task<void()> task([&fn] { fn(); });
  auto done = task.get_future();
  std::function<void()> call = [&task] { task(); };
  auto owned = std::make_unique<std::function<void()>>(std::move(call));
  if (!PostMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(owned.get())))
    throw std::runtime_error("The message thread has stopped");
  owned.release();  // the thread's window owns it now
  done.get();
}

void MessageThread::post(std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  if (PostMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(owned.get()))) owned.release();
}

LRESULT CALLBACK MessageThread::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    // Creation passes `this` as its last argument. A message that arrives before this one finds a
    // null self and goes to DefWindowProcW.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<MessageThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == kRunMessage) {
    // Takes back the ownership that run or post released, so the function is freed even if it
    // throws.
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
    (*fn)();
    return 0;
  }
  if (msg == kQuitMessage) {
    PostQuitMessage(0);
    return 0;
  }
  if (self && self->handler_) {
    LRESULT result = 0;
    if (self->handler_(hwnd, msg, wp, lp, result)) return result;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace wf::platform::win32
