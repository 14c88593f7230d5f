// SPDX-License-Identifier: GPL-3.0-or-later
#include "win32/win32_window.h"

namespace wf::test {

FocusedWindow::FocusedWindow() {
  std::atomic<bool> ready{false};
  thread_ = std::thread([this, &ready] {
    thread_id_ = GetCurrentThreadId();
    WNDCLASSW wc{};
    wc.lpfnWndProc = &FocusedWindow::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"WrenfoldTestFocus";
    RegisterClassW(&wc);
    HWND h = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"Wrenfold test window", WS_OVERLAPPEDWINDOW,
                             100, 100, 320, 200, nullptr, nullptr, wc.hInstance, this);
    hwnd_ = h;
    ShowWindow(h, SW_SHOW);
    SetForegroundWindow(h);
    SetFocus(h);
    ready = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  while (!ready) Sleep(1);
  Sleep(200);  // the window is mapped and takes the focus
}

FocusedWindow::~FocusedWindow() {
  // WM_QUIT makes GetMessageW return 0, which ends the loop and lets the join finish.
  PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  thread_.join();
}

void FocusedWindow::focus() {
  SetForegroundWindow(hwnd_);
}

std::vector<unsigned> FocusedWindow::keys_down() {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<unsigned> FocusedWindow::keys_down_with_windows_key() {
  std::lock_guard lock(mutex_);
  return keys_with_windows_;
}

LRESULT CALLBACK FocusedWindow::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE)
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  auto* self = reinterpret_cast<FocusedWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN)) {
    std::lock_guard lock(self->mutex_);
    self->keys_.push_back(static_cast<unsigned>(wp));
    if ((GetKeyState(VK_LWIN) | GetKeyState(VK_RWIN)) & 0x8000)
      self->keys_with_windows_.push_back(static_cast<unsigned>(wp));
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace wf::test
