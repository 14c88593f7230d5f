// SPDX-License-Identifier: GPL-3.0-or-later
// The paste-back's window check on Windows: the foreground window at the capture, and bringing it
// back to the front, against Wine's own windows; and the whole road through the core with two edit
// controls, where the paste must reach the window of the capture although another took the front.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "correction/clipboard_utils.h"
#include "platform/services.h"
#include "platform/win32/win32_clipboard.h"
#include "platform/win32/win32_keyboard.h"
#include "platform/win32/win32_window_focus.h"
#include "platform/win32_os/win32_text.h"
#include "win32/win32_window.h"

using namespace std::chrono_literals;
using wf::platform::WindowId;
using wf::platform::win32::Win32WindowFocus;
using wf::test::eventually;

namespace {

// A top-level window on a thread of its own whose client area is an edit control, which takes the
// keyboard focus whenever the window is activated: it copies and pastes as a text editor does.
class EditWindow {
 public:
  explicit EditWindow(const std::wstring& text) {
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, text, &ready] {
      thread_id_ = GetCurrentThreadId();
      WNDCLASSW wc{};
      wc.lpfnWndProc = &EditWindow::proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"WrenfoldTestEditor";
      RegisterClassW(&wc);
      HWND frame = CreateWindowExW(0, wc.lpszClassName, L"editor", WS_OVERLAPPEDWINDOW, 120, 120, 360, 160,
                                   nullptr, nullptr, wc.hInstance, nullptr);
      HWND edit =
          CreateWindowExW(0, L"EDIT", text.c_str(), WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_NOHIDESEL, 0, 0,
                          340, 120, frame, nullptr, wc.hInstance, nullptr);
      SetWindowLongPtrW(frame, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(edit));
      frame_ = frame;
      edit_ = edit;
      ShowWindow(frame, SW_SHOW);
      SetForegroundWindow(frame);
      SetFocus(edit);
      ready = true;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (IsWindow(frame)) DestroyWindow(frame);
    });
    while (!ready) Sleep(1);
    Sleep(200);
  }
  ~EditWindow() { close(); }
  void close() {
    if (!thread_.joinable()) return;
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND frame() const { return frame_; }
  WindowId id() const { return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(frame_.load())); }
  void select_all() { SendMessageW(edit_, EM_SETSEL, 0, -1); }
  std::string text() {
    wchar_t buf[512] = {};
    GetWindowTextW(edit_, buf, 512);
    return wf::platform::win32::narrow(buf);
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SETFOCUS) {
      if (auto edit = reinterpret_cast<HWND>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) SetFocus(edit);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  std::thread thread_;
  DWORD thread_id_ = 0;
  std::atomic<HWND> frame_{nullptr};
  HWND edit_ = nullptr;
};

HWND front() {
  return GetAncestor(GetForegroundWindow(), GA_ROOT);
}

}  // namespace

TEST(Win32WindowFocus, TellsTheFrontWindowAndBringsOneBack) {
  Win32WindowFocus focus;
  EditWindow first(L"first");
  EditWindow second(L"second");
  ASSERT_TRUE(eventually([&] { return front() == second.frame(); }));
  EXPECT_EQ(focus.active_window(), second.id());
  EXPECT_TRUE(focus.exists(first.id()));

  EXPECT_TRUE(focus.activate(first.id(), 2000ms));
  EXPECT_EQ(front(), first.frame());
  EXPECT_EQ(focus.active_window(), first.id());
  // Already in front: at once.
  EXPECT_TRUE(focus.activate(first.id(), 0ms));

  const WindowId gone = second.id();
  second.close();
  EXPECT_FALSE(focus.exists(gone));
  EXPECT_FALSE(focus.activate(gone, 300ms));
}

// The capture in one editor, another editor in front by the time of the paste: the correction goes
// into the first one, the other keeps its text, and the clipboard gets its text back.
TEST(Win32WindowFocus, ThePasteGoesToTheWindowOfTheCapture) {
  auto& s = wf::platform::services();
  const auto kept = s;
  s.clipboard = std::make_shared<wf::platform::win32::Win32Clipboard>();
  s.keyboard = std::make_shared<wf::platform::win32::Win32Keyboard>();
  s.windows = std::make_shared<Win32WindowFocus>();
  s.clipboard->write_text("old clipboard");

  EditWindow target(L"I recieve teh letter.");
  target.select_all();
  const auto captured = wf::clipboard_utils::get_selected_text();
  ASSERT_EQ(captured.text, "I recieve teh letter.");
  ASSERT_EQ(captured.window, target.id());

  EditWindow other(L"another document");
  ASSERT_TRUE(eventually([&] { return front() == other.frame(); }));
  EXPECT_EQ(wf::clipboard_utils::paste_back(captured, "I receive the letter."),
            wf::clipboard_utils::PasteResult::pasted);
  EXPECT_TRUE(eventually([&] { return target.text() == "I receive the letter."; })) << target.text();
  EXPECT_EQ(other.text(), "another document");
  EXPECT_TRUE(eventually([&] { return s.clipboard->read_text() == "old clipboard"; }));
  s = kept;
}
