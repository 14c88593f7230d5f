// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/win32_tray.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/win32/win32_thread.h"
#include "platform/win32_os/win32_text.h"
#include "support/log.h"

namespace wf::platform::win32 {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;

template <std::size_t N>
void copy_into(wchar_t (&dest)[N], const std::string& text) {
  const std::wstring w = widen(text);
  // Longer text is cut to leave room for the terminator: a 64-element array takes at most 63
  // UTF-16 units.
  const std::size_t n = std::min(w.size(), N - 1);
  std::memcpy(dest, w.data(), n * sizeof(wchar_t));
  dest[n] = L'\0';
}

// Owns a GDI bitmap for the length of a scope, so the early returns and throws below need no
// cleanup of their own.
struct Bitmap {
  HBITMAP handle = nullptr;
  ~Bitmap() {
    if (handle) DeleteObject(handle);
  }
};

// A top-down 32-bit DIB section of the given size; `bits` points at its BGRA pixels.
HBITMAP make_dib(int width, int height, void** bits) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  // A negative height puts the top row first in memory, the row order that Image uses.
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  return CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, bits, nullptr, 0);
}

// Swaps blue and red to get from BGRA to RGBA. Rows of 32-bit pixels have no padding, so one
// running index covers the whole bitmap. Without alpha the fourth byte is ignored and the pixel
// becomes opaque.
Image read_dib(const void* bits, int width, int height, bool has_alpha) {
  Image img;
  img.width = width;
  img.height = height;
  img.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  const auto* p = static_cast<const std::uint8_t*>(bits);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    img.rgba[i * 4 + 0] = p[i * 4 + 2];
    img.rgba[i * 4 + 1] = p[i * 4 + 1];
    img.rgba[i * 4 + 2] = p[i * 4 + 0];
    img.rgba[i * 4 + 3] = has_alpha ? p[i * 4 + 3] : 255;
  }
  return img;
}

}  // namespace

TrayEvent tray_event(unsigned event, bool version_4) {
  switch (event) {
    case WM_CONTEXTMENU:
      return TrayEvent::menu;
    case WM_RBUTTONUP:
      // Version 4 follows it with WM_CONTEXTMENU: one menu, not two.
      return version_4 ? TrayEvent::none : TrayEvent::menu;
    case NIN_SELECT:
    case NIN_KEYSELECT:
    case WM_LBUTTONDBLCLK:
      return TrayEvent::click;
    case WM_LBUTTONUP:
      // Before version 4 there is no NIN_SELECT: the button itself is the click.
      return version_4 ? TrayEvent::none : TrayEvent::click;
    default:
      return TrayEvent::none;
  }
}

HICON make_icon(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  void* bits = nullptr;
  Bitmap color{make_dib(image.width, image.height, &bits)};
  if (!color.handle) return nullptr;
  auto* p = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < static_cast<std::size_t>(image.width) * image.height; ++i) {
    const std::uint8_t a = image.rgba[i * 4 + 3];
    // Straight (not premultiplied) BGRA, as in icon files: the system premultiplies when it draws
    // an icon, so premultiplied pixels would be darkened twice and give dark edges.
    p[i * 4 + 0] = image.rgba[i * 4 + 2];
    p[i * 4 + 1] = image.rgba[i * 4 + 1];
    p[i * 4 + 2] = image.rgba[i * 4 + 0];
    p[i * 4 + 3] = a;
  }
  Bitmap mask{CreateBitmap(image.width, image.height, 1, 1, nullptr)};
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color.handle;
  info.hbmMask = mask.handle;
  return CreateIconIndirect(&info);
}

HMENU build_menu(const std::vector<MenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  // Counts the rows actually inserted, so it falls behind i as soon as an item is hidden.
  UINT position = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    if (item.visible && !item.visible()) continue;
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    if (item.separator) {
      mi.fMask = MIIM_FTYPE;
      mi.fType = MFT_SEPARATOR;
      InsertMenuItemW(menu, position++, TRUE, &mi);
      continue;
    }
    std::wstring label = widen(item.label ? item.label() : std::string());
    // A lone "&" would underline the next letter: the shell's own menus show it doubled.
    std::wstring shown;
    // "Save & quit" becomes "Save && quit", which the menu draws with a single ampersand.
    // show_menu reverses this when it records the labels.
    for (wchar_t c : label) {
      shown += c;
      if (c == L'&') shown += L'&';
    }
    mi.fMask = MIIM_STRING | MIIM_ID | MIIM_STATE | MIIM_FTYPE;
    mi.fType = MFT_STRING | (item.radio ? MFT_RADIOCHECK : 0);
    // Taken from the index in the full list, hidden items included, so that a choice maps straight
    // back to its item: with the second of three items hidden, the rows have ids 1 and 3. Id 0
    // stays free because TrackPopupMenu returns it when nothing is chosen.
    mi.wID = static_cast<UINT>(i + 1);
    mi.fState = (item.checked && item.checked() ? MFS_CHECKED : 0) | (item.enabled ? 0 : MFS_DISABLED) |
                (item.is_default ? MFS_DEFAULT : 0);
    mi.dwTypeData = shown.data();
    InsertMenuItemW(menu, position++, TRUE, &mi);
  }
  return menu;
}

struct Win32TrayIcon::State : std::enable_shared_from_this<State> {
  std::string name;
  Image image;
  std::string title;
  std::vector<MenuItem> menu;
  TrayIcon* owner = nullptr;

  HICON icon = nullptr;
  // The number is assigned at run time and is 0 if registration fails, which on_message checks
  // before comparing.
  UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // Null until run_detached; stop, notify and window take that to mean the icon has not been
  // shown.
  std::unique_ptr<MessageThread> thread;

  mutable std::mutex mutex;
  std::vector<std::string> last_labels;
  bool running = false;

  // The action thread: chosen items run here one at a time, in order.
  std::condition_variable actions_cv;
  std::deque<std::size_t> actions;
  bool actions_stop = false;
  bool busy = false;       // an action is queued or runs
  bool version_4 = false;  // the shell took NOTIFYICON_VERSION_4 (tray thread only)
  bool listening = false;  // tray thread only, as the two below
  bool heard = false;
  unsigned heard_generation = 0;
  DWORD last_click = 0;  // tick count of the last click that ran the default item

  ~State() {
    if (icon) DestroyIcon(icon);
  }

  // The window and the id together identify the icon to the shell, so adding, changing and
  // deleting it all start from here. The flags tell the shell which of the other fields to read.
  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = thread->window();
    nid.uID = kIconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon;
    copy_into(nid.szTip, title);
    return nid;
  }

  // Shows the image of the icon's state (tray thread).
  void show_state() {
    const Image shown = heard ? heard_image(image) : listening ? listening_image(image) : image;
    HICON next = make_icon(shown);
    if (!next) return;
    HICON old = icon;
    icon = next;
    const std::string tip = listening ? title + " \u2014 listening" : title;
    NOTIFYICONDATAW nid = data(NIF_ICON | NIF_TIP);
    copy_into(nid.szTip, tip);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (old) DestroyIcon(old);
  }

  bool add() {
    NOTIFYICONDATAW nid = data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    if (!Shell_NotifyIconW(NIM_ADD, &nid) && !Shell_NotifyIconW(NIM_MODIFY, &nid)) return false;
    // Version 4: the shell sends NIN_SELECT for a click and WM_CONTEXTMENU for the menu (also from
    // the keyboard), with the icon's place.
    nid.uVersion = NOTIFYICON_VERSION_4;
    version_4 = Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
    return true;
  }

  void run_default() {
    for (std::size_t i = 0; i < menu.size(); ++i)
      if (menu[i].is_default && !menu[i].separator) {
        queue_action(i);
        return;
      }
  }

  // A choice made while an action still runs is dropped: one kept for later would run in a state
  // the user did not choose it in (a "Quit" after the sign-in window of "Sign out").
  void queue_action(std::size_t index) {
    {
      std::lock_guard lock(mutex);
      if (busy) return;
      // Set when the choice is queued, not when it starts, so a second choice made before the
      // action thread wakes is refused too. The queue therefore holds at most one index.
      busy = true;
      actions.push_back(index);
    }
    actions_cv.notify_all();
  }

  bool is_busy() {
    std::lock_guard lock(mutex);
    return busy;
  }

  void show_menu(HWND hwnd) {
    HMENU menu = build_menu(this->menu);
    // While an action runs, the menu shows that nothing can be chosen.
    if (is_busy())
      for (int i = 0, n = GetMenuItemCount(menu); i < n; ++i)
        EnableMenuItem(menu, static_cast<UINT>(i), MF_BYPOSITION | MF_GRAYED);
    {
      // Recorded before TrackPopupMenu, which blocks until the menu closes, so last_menu_labels
      // can report a menu that is still open. The labels are read back from the finished menu, not
      // asked of the items a second time.
      std::vector<std::string> labels;
      const int n = GetMenuItemCount(menu);
      for (int i = 0; i < n; ++i) {
        wchar_t buf[256] = {0};
        MENUITEMINFOW mi{};
        mi.cbSize = sizeof mi;
        mi.fMask = MIIM_FTYPE | MIIM_STRING;
        mi.dwTypeData = buf;
        // One less than the zeroed buffer holds, so the text stays terminated.
        mi.cch = 255;
        GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mi);
        std::wstring label = buf;
        for (std::size_t at = label.find(L"&&"); at != std::wstring::npos; at = label.find(L"&&", at + 1))
          label.erase(at, 1);
        labels.push_back(mi.fType & MFT_SEPARATOR ? "-" : narrow(label));
      }
      // Taken only for the move; the menu queries above run without it.
      std::lock_guard lock(mutex);
      last_labels = std::move(labels);
    }
    POINT at;
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only while our window is in the foreground.
    SetForegroundWindow(hwnd);
    // TPM_RETURNCMD makes the call return the chosen id instead of posting WM_COMMAND, and 0 when
    // the menu is dismissed.
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, hwnd, nullptr));
    // A harmless message that forces a task switch to this window; without it the next menu can
    // close as soon as it opens.
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen >= 1 && chosen <= this->menu.size()) queue_action(chosen - 1);
  }

  bool on_message(HWND hwnd, UINT msg, WPARAM, LPARAM lp, LRESULT& result) {
    result = 0;
    if (msg == taskbar_created && taskbar_created != 0) {
      // Explorer restarted: the tray is new and empty.
      bool was_running;
      {
        std::lock_guard lock(mutex);
        was_running = running;
      }
      if (was_running) add();
      return true;
    }
    if (msg != kIconMessage) return false;
    switch (tray_event(LOWORD(lp), version_4)) {
      case TrayEvent::menu:
        show_menu(hwnd);
        break;
      case TrayEvent::click: {
        // A click runs the default item (the settings), as on Linux; the second click of a double
        // click (its WM_LBUTTONDBLCLK and NIN_SELECT) is the same gesture, run once.
        const DWORD now = GetTickCount();
        if (last_click != 0 && now - last_click <= GetDoubleClickTime()) break;
        last_click = now;
        run_default();
        break;
      }
      default:
        break;
    }
    return true;
  }

  void run_actions() {
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(mutex);
        actions_cv.wait(lock, [&] { return actions_stop || !actions.empty(); });
        if (actions.empty()) return;
        index = actions.front();
        actions.pop_front();
      }
      const MenuItem& item = menu[index];
      if (item.action) {
        try {
          item.action(*owner, item);
        } catch (const std::exception& e) {
          support::log::error_text(std::string("Tray menu action failed: ") + e.what() + "\n");
        }
      }
      std::lock_guard lock(mutex);
      busy = false;
    }
  }
};

Win32TrayIcon::Win32TrayIcon(std::string name, Image image, std::string title, std::vector<MenuItem> menu)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->image = std::move(image);
  state_->title = std::move(title);
  state_->menu = std::move(menu);
  state_->owner = this;
}

Win32TrayIcon::~Win32TrayIcon() {
  stop();
}

void Win32TrayIcon::run_detached() {
  auto s = state_;
  if (s->thread) return;
  s->icon = make_icon(s->image);
  if (!s->icon) s->icon = LoadIconW(nullptr, IDI_APPLICATION);
  State* raw = s.get();
  s->thread = std::make_unique<MessageThread>(
      L"tray " + widen(s->name),
      [raw](HWND h, UINT m, WPARAM w, LPARAM l, LRESULT& r) { return raw->on_message(h, m, w, l, r); },
      /*message_only=*/false);
  // Threads are detached: an action still running at the end of the process never holds it up.
  std::thread([s] { s->run_actions(); }).detach();
  s->thread->run([raw] {
    {
      std::lock_guard lock(raw->mutex);
      raw->running = true;
    }
    if (!raw->add()) support::log::wrenfold("Could not add the tray icon (is the taskbar running?)");
  });
}

void Win32TrayIcon::stop() {
  auto s = state_;
  if (!s->thread) return;
  {
    std::lock_guard lock(s->mutex);
    // Makes a second stop() do nothing, so the destructor may follow an explicit call. Clearing
    // the flag before the icon is removed also keeps a restarting Explorer from getting it back.
    if (!s->running) return;
    s->running = false;
    s->actions_stop = true;
  }
  s->actions_cv.notify_all();
  State* raw = s.get();
  auto remove = [raw] {
    NOTIFYICONDATAW nid = raw->data(0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
  };
  // Quit runs on the action thread, never on the window thread: removing the icon there waits.
  if (s->thread->on_thread())
    remove();
  else
    s->thread->run(remove);
}

void Win32TrayIcon::notify(const std::string& message, const std::string& title) {
  auto s = state_;
  if (!s->thread) throw std::runtime_error("The tray icon is not shown.");
  State* raw = s.get();
  // The lambda can write to this local because run() does not return before it has finished. With
  // NIF_INFO alone the shell leaves the icon and the tooltip as they are.
  bool ok = false;
  s->thread->run([&] {
    NOTIFYICONDATAW nid = raw->data(NIF_INFO);
    copy_into(nid.szInfo, message);
    copy_into(nid.szInfoTitle, title);
    nid.dwInfoFlags = NIIF_INFO;
    ok = Shell_NotifyIconW(NIM_MODIFY, &nid);
  });
  if (!ok) throw std::runtime_error("The notification could not be shown.");
}

void Win32TrayIcon::set_listening(bool listening) {
  auto s = state_;
  if (!s->thread) return;
  State* raw = s.get();
  s->thread->run([raw, listening] {
    raw->listening = listening;
    raw->show_state();
  });
}

void Win32TrayIcon::show_heard() {
  auto s = state_;
  if (!s->thread) return;
  State* raw = s.get();
  unsigned generation = 0;
  s->thread->run([raw, &generation] {
    raw->heard = true;
    generation = ++raw->heard_generation;
    raw->show_state();
  });
  // Back after a moment, on a thread of its own, unless a later press showed the sign again.
  std::weak_ptr<State> weak = s;
  std::thread([weak, generation] {
    std::this_thread::sleep_for(std::chrono::milliseconds(HEARD_MILLISECONDS));
    auto st = weak.lock();
    if (!st || !st->thread) return;
    State* r = st.get();
    st->thread->run([r, generation] {
      if (r->heard_generation != generation) return;
      r->heard = false;
      r->show_state();
    });
  }).detach();
}

HICON Win32TrayIcon::shown_icon() const {
  auto s = state_;
  if (!s->thread) return nullptr;
  HICON h = nullptr;
  State* raw = s.get();
  s->thread->run([raw, &h] { h = raw->icon; });
  return h;
}

HWND Win32TrayIcon::window() const {
  return state_->thread ? state_->thread->window() : nullptr;
}

std::vector<std::string> Win32TrayIcon::last_menu_labels() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_labels;
}

std::shared_ptr<TrayIcon> Win32Tray::create_icon(const std::string& name, const Image& image,
                                                 const std::string& title, std::vector<MenuItem> menu) {
  return std::make_shared<Win32TrayIcon>(name, image, title, std::move(menu));
}

Image Win32Tray::load_image(const std::filesystem::path& file) {
  const std::wstring wpath = file.wstring();
  const std::string path = narrow(wpath);
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) throw ImageError("No such file: " + path);
  // The comparison ignores case, so "A.BMP" is read as a bitmap. Other names are loaded as icons.
  const bool is_bmp = path.size() > 4 && _stricmp(path.c_str() + path.size() - 4, ".bmp") == 0;
  constexpr int kSize = 32;
  // A size of 0 keeps a bitmap's own dimensions, while an icon is picked or scaled to 32 by 32.
  HANDLE h = LoadImageW(nullptr, wpath.c_str(), is_bmp ? IMAGE_BITMAP : IMAGE_ICON, is_bmp ? 0 : kSize,
                        is_bmp ? 0 : kSize, LR_LOADFROMFILE | (is_bmp ? LR_CREATEDIBSECTION : 0));
  if (!h) throw ImageError("Cannot read the image " + path + ": " + error_text(GetLastError()));
  HBITMAP color = nullptr;
  Bitmap color_owner, mask_owner;
  if (is_bmp) {
    color = static_cast<HBITMAP>(h);
    color_owner.handle = color;
  } else {
    // GetIconInfo hands out new copies of both bitmaps, which the owners delete; the icon itself
    // can be destroyed straight away.
    ICONINFO info{};
    GetIconInfo(static_cast<HICON>(h), &info);
    color_owner.handle = info.hbmColor;
    mask_owner.handle = info.hbmMask;
    color = info.hbmColor;
    DestroyIcon(static_cast<HICON>(h));
  }
  BITMAP bm{};
  if (!color || !GetObjectW(color, sizeof bm, &bm)) throw ImageError("Cannot read the image " + path);
  void* bits = nullptr;
  // The source may have another colour depth or row order. GetDIBits converts it into this
  // top-down 32-bit section, whose size must match the bitmap's.
  Bitmap dib{make_dib(bm.bmWidth, bm.bmHeight, &bits)};
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = bm.bmWidth;
  bi.bmiHeader.biHeight = -bm.bmHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  const int rows = GetDIBits(dc, color, 0, static_cast<UINT>(bm.bmHeight), bits, &bi, DIB_RGB_COLORS);
  DeleteDC(dc);
  if (rows != bm.bmHeight) throw ImageError("Cannot read the pixels of " + path);
  // An alpha channel that is zero throughout means the file does not use it; taken literally, the
  // picture would be invisible. One nonzero byte is enough to keep the channel, provided the
  // source has 32 bits per pixel.
  bool has_alpha = false;
  const auto* p = static_cast<const std::uint8_t*>(bits);
  for (std::size_t i = 0; i < static_cast<std::size_t>(bm.bmWidth) * bm.bmHeight && !has_alpha; ++i)
    has_alpha = p[i * 4 + 3] != 0;
  return read_dib(bits, bm.bmWidth, bm.bmHeight, has_alpha && bm.bmBitsPixel == 32);
}

Image Win32Tray::placeholder_icon() {
  constexpr int kSize = 64;
  void* bits = nullptr;
  Bitmap dib{make_dib(kSize, kSize, &bits)};
  HDC dc = CreateCompatibleDC(nullptr);
  // The original bitmap is kept so that it can be selected back before the section is deleted.
  HGDIOBJ old_bitmap = SelectObject(dc, dib.handle);
  RECT all{0, 0, kSize, kSize};
  HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  FillRect(dc, &all, white);
  HBRUSH blue = CreateSolidBrush(RGB(0x5B, 0x8C, 0xFF));
  HGDIOBJ old_brush = SelectObject(dc, blue);
  HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
  // Ellipse leaves out the right and bottom edges: (8,8)-(56,56) inclusive.
  Ellipse(dc, 8, 8, 57, 57);
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  DeleteObject(blue);
  HGDIOBJ old_font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  TextOutW(dc, 22, 22, L"W", 1);
  SelectObject(dc, old_font);
  // GDI may batch drawing calls; the flush makes sure they have reached the pixels before these
  // are read directly.
  GdiFlush();
  // GDI drawing does not maintain the alpha byte, so the pixels are taken as opaque.
  Image img = read_dib(bits, kSize, kSize, false);
  SelectObject(dc, old_bitmap);
  DeleteDC(dc);
  return img;
}

}  // namespace wf::platform::win32
