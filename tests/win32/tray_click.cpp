// SPDX-License-Identifier: GPL-3.0-or-later
// tray_click: plays the user at a tray icon of another program under Wine, for the end-to-end test.
//   tray_click.exe WINDOW_CLASS last   right-clicks the icon and clicks the last item of its menu
//   tray_click.exe WINDOW_CLASS double double-clicks the icon
//   tray_click.exe WINDOW_CLASS menu   only opens the menu (for screenshots)
// The icon is reached through its hidden window (the shell's callback message); the menu item is
// clicked with the synthetic mouse, as a user would. Exits 0 when it did so, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HWND icon = nullptr;
  for (int i = 0; i < 100 && !icon; ++i) {
    icon = FindWindowW(argv[1], nullptr);
    if (!icon) Sleep(50);
  }
  if (!icon) {
    std::fprintf(stderr, "tray_click: no window of class %ls\n", argv[1]);
    return 1;
  }
  const std::wstring what = argv[2];
  if (what == L"double") {
    PostMessageW(icon, WM_APP + 1, 1, WM_LBUTTONDBLCLK);
    return 0;
  }
  // The menu opens where the pointer is: put it in the middle of the screen first.
  SetCursorPos(GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2);
  Sleep(100);
  PostMessageW(icon, WM_APP + 1, 1, WM_CONTEXTMENU);
  HWND menu = nullptr;
  for (int i = 0; i < 100 && !menu; ++i) {
    HWND m = FindWindowW(L"#32768", nullptr);
    if (m && IsWindowVisible(m))
      menu = m;
    else
      Sleep(50);
  }
  if (!menu) {
    std::fprintf(stderr, "tray_click: the menu did not open\n");
    return 1;
  }
  Sleep(200);
  if (what == L"menu") return 0;
  RECT r{};
  GetWindowRect(menu, &r);
  // The last item sits just above the menu's lower border.
  SetCursorPos((r.left + r.right) / 2, r.bottom - 8);
  Sleep(150);
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, in, sizeof(INPUT));
  return 0;
}
