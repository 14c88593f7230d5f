// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/win32_window_focus.h"

#include <windows.h>

#include <thread>

namespace wf::platform::win32 {
namespace {

HWND to_hwnd(WindowId id) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
}

HWND foreground_root() {
  HWND h = GetForegroundWindow();
  return h ? GetAncestor(h, GA_ROOT) : nullptr;
}

}  // namespace

bool bring_forward(HWND target) {
  if (IsIconic(target)) ShowWindow(target, SW_RESTORE);
  if (SetForegroundWindow(target) && foreground_root() == target) return true;
  // AttachThreadInput needs a message queue on this thread too.
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  const DWORD self = GetCurrentThreadId();
  HWND front = GetForegroundWindow();
  const DWORD front_thread = front ? GetWindowThreadProcessId(front, nullptr) : 0;
  const DWORD target_thread = GetWindowThreadProcessId(target, nullptr);
  const bool joined_front =
      front_thread && front_thread != self && AttachThreadInput(self, front_thread, TRUE);
  const bool joined_target = target_thread && target_thread != self && target_thread != front_thread &&
                             AttachThreadInput(self, target_thread, TRUE);
  BringWindowToTop(target);
  SetForegroundWindow(target);
  if (joined_target) AttachThreadInput(self, target_thread, FALSE);
  if (joined_front) AttachThreadInput(self, front_thread, FALSE);
  return foreground_root() == target;
}

std::optional<WindowId> Win32WindowFocus::active_window() {
  HWND h = foreground_root();
  if (!h) return std::nullopt;
  return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(h));
}

bool Win32WindowFocus::exists(WindowId window) {
  return IsWindow(to_hwnd(window)) != FALSE;
}

bool Win32WindowFocus::activate(WindowId window, std::chrono::milliseconds bound) {
  HWND target = to_hwnd(window);
  if (!IsWindow(target)) return false;
  if (foreground_root() == target) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto retry = std::chrono::milliseconds(200);
  auto next_try = std::chrono::steady_clock::now();
  while (true) {
    if (!IsWindow(target)) return false;
    if (foreground_root() == target) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (now >= next_try) {
      bring_forward(target);
      next_try = now + retry;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace wf::platform::win32
