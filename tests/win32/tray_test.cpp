// SPDX-License-Identifier: GPL-3.0-or-later
// The Win32 tray icon against Wine's shell tray: the menu built from the items, choosing an item
// from the real popup menu, the default item on a double click, balloons, Explorer restarts, and
// the icon images.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/win32_tray.h"
#include "win32/win32_window.h"

using wf::platform::ImageError;
using wf::platform::MenuItem;
using wf::platform::TrayIcon;
using wf::platform::win32::build_menu;
using wf::platform::win32::Win32Tray;
using wf::platform::win32::Win32TrayIcon;
using wf::test::eventually;

namespace {

// Actions add entries on the icon's thread while the test reads on its own, hence the mutex. Both
// vectors grow under one lock, so chosen[i] and threads[i] belong to the same call.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> chosen;
  std::vector<DWORD> threads;
  void add(const std::string& what) {
    std::lock_guard lock(mutex);
    chosen.push_back(what);
    threads.push_back(GetCurrentThreadId());
  }
  // Returns a copy, so the caller can look at it while further actions arrive.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return chosen;
  }
};

// The label is captured by value and outlives this call, but rec is a plain pointer: the recorder
// must outlive every copy of the item.
MenuItem item(const std::string& label, Recorder* rec) {
  MenuItem m;
  m.label = [label] { return label; };
  m.action = [rec, label](TrayIcon&, const MenuItem&) { rec->add(label); };
  return m;
}

// Atomic because a test changes the flags on its own thread while the menu's callbacks may read
// them on the icon's.
struct State {
  std::atomic<bool> mode_auto{false};
  std::atomic<bool> voice{true};
  std::atomic<bool> update{false};
};

// The order matters, since the tests count positions and ids from it. List indexes are 0 settings,
// 1 account, 2 update, 3 separator, 4 auto-replace, 5 confirm, 6 separator, 7 voice and 8 quit.
// Indexes 0 and 2 are hidden at first.
std::vector<MenuItem> menu(Recorder* rec, State* st) {
  std::vector<MenuItem> items;
  MenuItem open = item("Open settings", rec);
  open.is_default = true;
  // Hidden yet default: it is missing from the menu but still runs on a click or double click on
  // the icon.
  open.visible = [] { return false; };
  items.push_back(open);
  MenuItem who;
  who.label = [] { return std::string("Signed in as a&b@example.com"); };
  who.enabled = false;
  items.push_back(who);
  MenuItem update = item("Update available (v1.5.0)", rec);
  update.visible = [st] { return st->update.load(); };
  items.push_back(update);
  items.push_back(MenuItem::make_separator());
  MenuItem a = item("Auto-replace (silent)", rec);
  a.radio = true;
  a.checked = [st] { return st->mode_auto.load(); };
  items.push_back(a);
  MenuItem c = item("Confirm before replacing", rec);
  c.radio = true;
  // The negation of the flag the other radio item reads, so exactly one of the two is checked.
  c.checked = [st] { return !st->mode_auto.load(); };
  items.push_back(c);
  items.push_back(MenuItem::make_separator());
  MenuItem v = item("Voice: offer to auto-fix", rec);
  v.checked = [st] { return st->voice.load(); };
  items.push_back(v);
  items.push_back(item("Quit", rec));
  return items;
}

struct Shown {
  std::wstring label;
  UINT type = 0, state = 0, id = 0;
};

// Reads the menu back by position, separators included, so an index in the result is a position in
// the menu.
std::vector<Shown> describe(HMENU m) {
  std::vector<Shown> out;
  for (int i = 0; i < GetMenuItemCount(m); ++i) {
    wchar_t buf[128] = {0};
    // Set up anew for each item, because GetMenuItemInfoW overwrites cch with the length of the
    // text it found. The zeroed buffer gives a separator an empty label.
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    mi.dwTypeData = buf;
    mi.cch = 127;
    GetMenuItemInfoW(m, static_cast<UINT>(i), TRUE, &mi);
    out.push_back({buf, mi.fType, mi.fState, mi.wID});
  }
  return out;
}

// The open popup menu of this process, if any.
HWND popup_menu() {
  // "#32768" is the class the system gives popup menu windows. One that exists but is hidden
  // counts as no menu.
  HWND w = FindWindowW(L"#32768", nullptr);
  return w && IsWindowVisible(w) ? w : nullptr;
}

// The menu of the open popup menu window.
HMENU popup_menu_handle() {
  // Needs an open popup: wait for popup_menu() to be non-null before calling this.
  return reinterpret_cast<HMENU>(SendMessageW(popup_menu(), 0x01E1 /* MN_GETHMENU */, 0, 0));
}

// Clicks the item at `position` of the open popup menu with the (synthetic) mouse.
void click_item(int position) {
  // The position counts what is shown, separators included. With the first seven-item menu, 2 is
  // "Auto-replace (silent)", whose index in the item list is 4.
  HMENU menu = popup_menu_handle();
  RECT r{};
  // Without a window, the rectangle of a popup's item comes in screen coordinates, which is what
  // SetCursorPos takes. A failed assertion leaves this helper but not the calling test.
  ASSERT_TRUE(GetMenuItemRect(nullptr, menu, static_cast<UINT>(position), &r));
  SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  // Gives the menu time to notice the pointer over the item before the button goes down.
  Sleep(50);
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, in, sizeof(INPUT));
}

// Closes the open popup menu as a click elsewhere would.
void dismiss(HWND owner) {
  // The message ends the menu's modal loop with nothing chosen. It is posted, so callers must
  // still wait for the popup to vanish.
  PostMessageW(owner, WM_CANCELMODE, 0, 0);
}

}  // namespace

TEST(Win32TrayMenu, ShowsVisibleItemsWithTheirMarksAskedForNow) {
  Recorder rec;
  State st;
  auto items = menu(&rec, &st);
  HMENU m = build_menu(items);
  auto shown = describe(m);
  DestroyMenu(m);
  // Nine items in the list less the two hidden ones.
  ASSERT_EQ(shown.size(), 7u);  // the hidden default item and the update item are left out
  // A single ampersand in a menu text would underline the next letter instead of showing, so
  // build_menu has to double it.
  EXPECT_EQ(shown[0].label, L"Signed in as a&&b@example.com");
  EXPECT_TRUE(shown[0].state & MFS_DISABLED);
  EXPECT_TRUE(shown[1].type & MFT_SEPARATOR);
  EXPECT_TRUE(shown[2].type & MFT_RADIOCHECK);
  EXPECT_FALSE(shown[2].state & MFS_CHECKED);
  EXPECT_TRUE(shown[3].state & MFS_CHECKED);
  EXPECT_FALSE(shown[5].type & MFT_RADIOCHECK);
  EXPECT_TRUE(shown[5].state & MFS_CHECKED);
  EXPECT_EQ(shown[6].label, L"Quit");
  // The id comes from the full list, not from what is shown: "Quit" has index 8, hence id 9,
  // though it stands at position 6 here. Hidden items therefore do not shift the ids of those
  // after them.
  EXPECT_EQ(shown[6].id, 9u);  // position in the item list plus one

  // The items are not rebuilt, only the flags behind their callbacks change. The second menu
  // differs because build_menu asks the callbacks again.
  st.mode_auto = true;
  st.voice = false;
  st.update = true;
  // An item without a visible callback counts as shown.
  items[0].visible = nullptr;  // a visible default item shows in bold
  m = build_menu(items);
  shown = describe(m);
  DestroyMenu(m);
  // Nothing is hidden now, so positions equal list indexes: 4 is auto-replace, 5 confirm and 7
  // voice.
  ASSERT_EQ(shown.size(), 9u);
  EXPECT_EQ(shown[0].label, L"Open settings");
  EXPECT_TRUE(shown[0].state & MFS_DEFAULT);
  EXPECT_EQ(shown[2].label, L"Update available (v1.5.0)");
  EXPECT_TRUE(shown[4].state & MFS_CHECKED);
  EXPECT_FALSE(shown[5].state & MFS_CHECKED);
  EXPECT_FALSE(shown[7].state & MFS_CHECKED);
}

// The items hold plain pointers to rec and st. Both are declared before icon, so they are
// destroyed after it, and TearDown has stopped the icon by then.
class Win32TrayIconTest : public testing::Test {
 protected:
  void SetUp() override {
    icon = std::make_shared<Win32TrayIcon>("Wrenfold", Win32Tray().placeholder_icon(), "Wrenfold",
                                           menu(&rec, &st));
    icon->run_detached();
    // The window has to exist as soon as run_detached returns, since the tests post messages to it
    // at once.
    ASSERT_NE(icon->window(), nullptr);
  }
  // One test stops the icon itself, so stop must bear being called twice.
  void TearDown() override { icon->stop(); }
  Recorder rec;
  State st;
  std::shared_ptr<Win32TrayIcon> icon;
};

TEST_F(Win32TrayIconTest, ChoosingFromThePopupMenuRunsTheActionOnTheIconsThread) {
  // What the shell (version 4) sends when the user right-clicks the icon.
  PostMessageW(icon->window(), WM_APP + 1, 1, WM_CONTEXTMENU);
  ASSERT_TRUE(eventually([] { return popup_menu() != nullptr; }));
  // The recorded labels keep the single ampersand, unlike the menu's own text, and show a
  // separator as "-".
  EXPECT_EQ(icon->last_menu_labels(),
            (std::vector<std::string>{"Signed in as a&b@example.com", "-", "Auto-replace (silent)",
                                      "Confirm before replacing", "-", "Voice: offer to auto-fix", "Quit"}));
  click_item(2);
  ASSERT_TRUE(eventually([&] { return rec.get().size() == 1; }));
  EXPECT_EQ(rec.get()[0], "Auto-replace (silent)");
  // Read without the lock, which is fine here: the one action has already been recorded and no
  // other has been chosen.
  EXPECT_NE(rec.threads[0], GetCurrentThreadId());
  EXPECT_TRUE(eventually([] { return popup_menu() == nullptr; }));

  // The next opening asks the rules again.
  st.update = true;
  PostMessageW(icon->window(), WM_APP + 1, 1, WM_CONTEXTMENU);
  ASSERT_TRUE(eventually([] { return popup_menu() != nullptr; }));
  EXPECT_EQ(icon->last_menu_labels().at(1), "Update available (v1.5.0)");
  dismiss(icon->window());
  EXPECT_TRUE(eventually([] { return popup_menu() == nullptr; }));
  // Time for a wrongly chosen action to show up. The count staying at 1 proves that dismissing the
  // menu chose nothing.
  Sleep(100);
  EXPECT_EQ(rec.get().size(), 1u);
}

// While a chosen action runs, the menu opens greyed and neither a click on it nor a double click
// on the icon starts another; afterwards the menu is as before.
TEST(Win32TrayIconBusy, WhileAnActionRunsTheMenuIsGreyedAndChoicesAreDropped) {
  Recorder rec;
  std::atomic<bool> release{false};
  std::vector<MenuItem> items;
  MenuItem open = item("Open settings", &rec);
  open.is_default = true;
  open.visible = [] { return false; };
  items.push_back(open);
  MenuItem slow = item("Slow", &rec);
  // Records first and then blocks, so the test can tell that the action has begun and is still
  // running. It refers to the test's locals, so it has to finish before they go.
  slow.action = [&](TrayIcon&, const MenuItem&) {
    rec.add("Slow");
    while (!release) Sleep(10);
  };
  items.push_back(slow);
  items.push_back(item("Other", &rec));
  auto icon = std::make_shared<Win32TrayIcon>("Wrenfold", Win32Tray().placeholder_icon(), "Wrenfold", items);
  icon->run_detached();
  ASSERT_NE(icon->window(), nullptr);
  auto open_menu = [&] {
    PostMessageW(icon->window(), WM_APP + 1, 1, WM_CONTEXTMENU);
    return eventually([] { return popup_menu() != nullptr; });
  };
  auto shown_states = [] {
    std::vector<bool> greyed;
    // The hidden default item is not in the menu, which leaves two entries: "Slow" at 0 and
    // "Other" at 1.
    for (const auto& s : describe(popup_menu_handle())) greyed.push_back((s.state & MFS_GRAYED) != 0);
    return greyed;
  };

  ASSERT_TRUE(open_menu());
  EXPECT_EQ(shown_states(), (std::vector<bool>{false, false}));
  click_item(0);
  ASSERT_TRUE(eventually([&] { return rec.get().size() == 1; }));
  EXPECT_TRUE(eventually([] { return popup_menu() == nullptr; }));

  ASSERT_TRUE(open_menu());
  EXPECT_EQ(shown_states(), (std::vector<bool>{true, true}));
  // A click on a greyed item does not close the menu, so it is dismissed afterwards.
  click_item(1);
  Sleep(200);
  dismiss(icon->window());
  EXPECT_TRUE(eventually([] { return popup_menu() == nullptr; }));
  // With no action running, this would record "Open settings".
  PostMessageW(icon->window(), WM_APP + 1, 1, WM_LBUTTONDBLCLK);
  Sleep(200);
  // The wait after the release matters: a choice that had been queued rather than dropped would
  // run now and add a second entry.
  release = true;
  Sleep(200);
  EXPECT_EQ(rec.get(), std::vector<std::string>{"Slow"});

  // The icon may stop being busy a little after the action returns, and an open menu keeps the
  // states it was built with. So a menu still greyed is closed and opened anew until both items
  // are enabled. The last one stays open for the click below.
  ASSERT_TRUE(eventually([&] {
    if (!open_menu()) return false;
    const bool enabled = shown_states() == std::vector<bool>{false, false};
    if (!enabled) {
      dismiss(icon->window());
      eventually([] { return popup_menu() == nullptr; });
    }
    return enabled;
  }));
  click_item(1);
  ASSERT_TRUE(eventually([&] { return rec.get().size() == 2; }));
  EXPECT_EQ(rec.get()[1], "Other");
  icon->stop();
}

TEST_F(Win32TrayIconTest, DoubleClickRunsTheHiddenDefaultItem) {
  PostMessageW(icon->window(), WM_APP + 1, 1, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(eventually([&] { return rec.get().size() == 1; }));
  EXPECT_EQ(rec.get()[0], "Open settings");
}

// A left click opens the settings as on Linux; the double click the shell reports right after it
// is the same gesture and does not run it again.
TEST_F(Win32TrayIconTest, AClickRunsTheDefaultItemOnce) {
  // In the version 4 layout the low word of lParam is the event and the high word the icon's id.
  // Both messages are posted before any waiting, so they arrive back to back like one gesture.
  PostMessageW(icon->window(), WM_APP + 1, 0, MAKELPARAM(NIN_SELECT, 1));
  PostMessageW(icon->window(), WM_APP + 1, 0, MAKELPARAM(WM_LBUTTONDBLCLK, 1));
  ASSERT_TRUE(eventually([&] { return rec.get().size() == 1; }));
  EXPECT_EQ(rec.get()[0], "Open settings");
  // Without this pause a second run could come after the count was checked.
  Sleep(200);
  EXPECT_EQ(rec.get().size(), 1u);
}

TEST(Win32TrayEvents, TheShellsMessagesMapToTheMenuOrTheDefaultItem) {
  using wf::platform::win32::tray_event;
  using wf::platform::win32::TrayEvent;
  // v4 is the result expected when the second argument is true. A version 4 shell sends
  // WM_CONTEXTMENU and NIN_SELECT in addition to the raw button messages, so mapping WM_RBUTTONUP
  // or WM_LBUTTONUP there as well would answer one click twice. In the legacy case the raw
  // messages have to do the work.
  struct Case {
    unsigned message;
    TrayEvent v4, legacy;
  };
  for (const Case& c : {Case{WM_CONTEXTMENU, TrayEvent::menu, TrayEvent::menu},
                        Case{WM_RBUTTONUP, TrayEvent::none, TrayEvent::menu},
                        Case{NIN_SELECT, TrayEvent::click, TrayEvent::click},
                        Case{NIN_KEYSELECT, TrayEvent::click, TrayEvent::click},
                        Case{WM_LBUTTONUP, TrayEvent::none, TrayEvent::click},
                        Case{WM_LBUTTONDBLCLK, TrayEvent::click, TrayEvent::click},
                        Case{WM_MOUSEMOVE, TrayEvent::none, TrayEvent::none},
                        Case{NIN_BALLOONUSERCLICK, TrayEvent::none, TrayEvent::none}}) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(tray_event(c.message, true), c.v4);
    EXPECT_EQ(tray_event(c.message, false), c.legacy);
  }
}

// The icon keeps straight alpha, as icon files do: the system premultiplies when it draws, so a
// half-transparent edge pixel keeps its colour (premultiplied, it would come out dark).
TEST(Win32TrayImages, IconPixelsKeepStraightAlpha) {
  wf::platform::Image img;
  img.width = img.height = 2;
  // Four RGBA pixels, row by row. The first has alpha 0x80 and must come back as blue 0x20, green
  // 0x80, red 0xFF; premultiplied it would be about 0x10, 0x40, 0x80.
  img.rgba = {0xFF, 0x80, 0x20, 0x80, 0x10, 0x20, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x40};
  HICON icon = wf::platform::win32::make_icon(img);
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = 2;
  // A negative height asks for the top row first, so byte 0 starts the top left pixel and byte 12
  // the bottom right one.
  bi.bmiHeader.biHeight = -2;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::uint8_t bgra[16] = {};
  HDC dc = GetDC(nullptr);
  ASSERT_EQ(GetDIBits(dc, info.hbmColor, 0, 2, bgra, &bi, DIB_RGB_COLORS), 2);
  ReleaseDC(nullptr, dc);
  // GetIconInfo hands out copies of both bitmaps, which the caller must delete; DestroyIcon does
  // not free them.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  EXPECT_EQ((std::array<int, 4>{bgra[0], bgra[1], bgra[2], bgra[3]}),
            (std::array<int, 4>{0x20, 0x80, 0xFF, 0x80}));
  EXPECT_EQ((std::array<int, 4>{bgra[12], bgra[13], bgra[14], bgra[15]}),
            (std::array<int, 4>{0xFF, 0x00, 0x00, 0x40}));
}

// The colour of an icon's pixel, as (red, green, blue).
std::array<int, 3> icon_pixel(HICON icon, int x, int y) {
  ICONINFO info{};
  // No channel can be -1, so a failure cannot pass for a real colour.
  if (!icon || !GetIconInfo(icon, &info)) return {-1, -1, -1};
  BITMAP bm{};
  GetObjectW(info.hbmColor, sizeof bm, &bm);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = bm.bmWidth;
  bi.bmiHeader.biHeight = -bm.bmHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(bm.bmWidth) * bm.bmHeight * 4);
  HDC dc = GetDC(nullptr);
  GetDIBits(dc, info.hbmColor, 0, bm.bmHeight, bgra.data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  // Rows run from the top and 32-bit rows have no padding, so the offset is plain arithmetic. The
  // point must lie inside the icon. GDI stores blue first, hence the reversed order in the result.
  const auto* p = &bgra[(static_cast<std::size_t>(y) * bm.bmWidth + x) * 4];
  return {p[2], p[1], p[0]};
}

// The listening dot while recording, and for a moment the check of a press heard, then the icon's
// own image again.
TEST_F(Win32TrayIconTest, ShowsItsListeningAndHeardStatesAndComesBack) {
  // The marks are recognised by this one pixel, so both must cover (50, 50) in a colour of their
  // own: red for listening, green for heard.
  const auto own = icon_pixel(icon->shown_icon(), 50, 50);
  icon->set_listening(true);
  EXPECT_EQ(icon_pixel(icon->shown_icon(), 50, 50), (std::array<int, 3>{0xE5, 0x39, 0x35}));
  icon->set_listening(false);
  EXPECT_EQ(icon_pixel(icon->shown_icon(), 50, 50), own);
  icon->show_heard();
  EXPECT_EQ(icon_pixel(icon->shown_icon(), 50, 50), (std::array<int, 3>{0x2E, 0x9E, 0x4F}));
  // The heard mark goes away by itself. Polling with a limit of five seconds avoids tying the test
  // to how long it lasts; the check after the loop reports a mark that stayed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (icon_pixel(icon->shown_icon(), 50, 50) != own && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(icon_pixel(icon->shown_icon(), 50, 50), own);
}

TEST_F(Win32TrayIconTest, NotifiesAndComesBackAfterAnExplorerRestart) {
  EXPECT_NO_THROW(icon->notify("Daily usage limit reached.", "Wrenfold"));
  // Explorer announces a new taskbar: the icon is added again and keeps working.
  SendMessageW(icon->window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  // SendMessage returns once the window has handled the restart, so this balloon is shown after
  // that and not in a race with it.
  EXPECT_NO_THROW(icon->notify("Still here", "Wrenfold"));
  icon->stop();
  EXPECT_THROW(icon->notify("gone", "Wrenfold"), std::runtime_error);
}

TEST(Win32TrayImages, PlaceholderIsABlueDiscWithAWhiteLetterOnWhite) {
  auto img = Win32Tray().placeholder_icon();
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  // Pixels are RGBA, row by row, 64 to a row: (2, 2) starts at byte (2 * 64 + 2) * 4 = 520.
  auto px = [&](int x, int y) {
    const auto* p = &img.rgba[(static_cast<std::size_t>(y) * 64 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Seen from (32, 32), the point 28 pixels to the right is background, while those 20 pixels to
  // the left and below are disc.
  EXPECT_EQ(px(2, 2), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(60, 32), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(12, 32), (std::array<int, 4>{0x5B, 0x8C, 0xFF, 255}));
  EXPECT_EQ(px(32, 52), (std::array<int, 4>{0x5B, 0x8C, 0xFF, 255}));
  // The disc's red is 0x5B and the letter's is near 0xFF, so red above 0xA0 marks a letter pixel,
  // even a partly blended one. Counting them in the middle 14 by 14 square avoids depending on the
  // exact shape of the letter.
  int white_in_disc = 0;
  for (int y = 22; y < 36; ++y)
    for (int x = 22; x < 36; ++x)
      if (px(x, y)[0] > 0xA0) ++white_in_disc;  // lighter than the disc: the (smoothed) letter
  EXPECT_GT(white_in_disc, 6);
  EXPECT_NE(wf::platform::win32::make_icon(img), nullptr);
}

TEST(Win32TrayImages, LoadsTheIconFileOrSaysWhyNot) {
  const auto path = std::filesystem::path(WF_SOURCE_DIR) / "assets" / "icon.ico";
  auto img = Win32Tray().load_image(path.string());
  EXPECT_EQ(img.width, 32);
  EXPECT_EQ(img.height, 32);
  EXPECT_EQ(img.rgba.size(), 32u * 32u * 4u);
  bool visible = false;
  // Starts at 3 and steps by 4 to visit the alpha bytes: one that is not zero shows the image is
  // not wholly transparent.
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) visible |= img.rgba[i] != 0;
  EXPECT_TRUE(visible);
  EXPECT_THROW(Win32Tray().load_image("C:\\no\\such\\icon.ico"), ImageError);
  // A file that exists but holds no image must fail with the same error type as a missing one.
  EXPECT_THROW(Win32Tray().load_image((std::filesystem::path(WF_SOURCE_DIR) / "README.md").string()),
               ImageError);
}
