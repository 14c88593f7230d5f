// SPDX-License-Identifier: GPL-3.0-or-later
// The Win32 keyboard facility and clipboard against Wine's own windows, input queue and clipboard.
#include <windows.h>
// after windows.h
#include <shlobj.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/win32/win32_clipboard.h"
#include "platform/win32/win32_keyboard.h"
#include "win32/win32_window.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using wf::platform::ClipboardError;
using wf::platform::HotkeyLookupError;
using wf::platform::KeyboardError;
using wf::platform::win32::from_virtual;
using wf::platform::win32::to_virtual;
using wf::platform::win32::Win32Clipboard;
using wf::platform::win32::Win32Keyboard;
using wf::test::eventually;
using wf::test::FocusedWindow;

namespace {
std::string narrow_for_test(const std::wstring& w) {
  return std::string(w.begin(), w.end());
}
}  // namespace

// Drives the keyboard and clipboard classes through real Win32 calls and checks what reaches
// windows, threads and the clipboard. The notation tests only convert between text and key codes.
// The keyboard tests share a fixture: its window takes the focus, and the keyboard under test both
// sends the synthetic keys and reacts to them. The clipboard tests play another program with a
// second thread. Much of this happens asynchronously, so expected results are polled or awaited
// with a limit, and a hotkey that must not fire is checked after a fixed sleep.
TEST(Win32KeyNotation, CombinationsMapToVirtualKeysOfTheLayout) {
  struct Case {
    const char* text;
    unsigned mods;
    unsigned vk;
    // What from_virtual must give back. It differs from text where text uses capitals, spaces or
    // an alias: "control+shift+page_down" returns as "ctrl+shift+page_down".
    const char* canonical;
  };
  for (const Case& c :
       {Case{"ctrl+alt+d", MOD_CONTROL | MOD_ALT, 'D', "ctrl+alt+d"},
        Case{"Ctrl + Alt + V", MOD_CONTROL | MOD_ALT, 'V', "ctrl+alt+v"},
        Case{"shift+f5", MOD_SHIFT, VK_F5, "shift+f5"},
        Case{"windows+space", MOD_WIN, VK_SPACE, "windows+space"},
        Case{"control+shift+page_down", MOD_CONTROL | MOD_SHIFT, VK_NEXT, "ctrl+shift+page_down"},
        Case{"alt+7", MOD_ALT, '7', "alt+7"}, Case{"esc", 0, VK_ESCAPE, "esc"},
        Case{"ctrl+f24", MOD_CONTROL, VK_F24, "ctrl+f24"}}) {
    SCOPED_TRACE(c.text);
    const auto v = to_virtual(c.text);
    EXPECT_EQ(v.modifiers, c.mods);
    EXPECT_EQ(v.vk, c.vk);
    EXPECT_EQ(from_virtual(v.modifiers, v.vk), c.canonical);
  }
}

// Letters and digits name their virtual keys directly, whatever the layout has on those keys.
TEST(Win32KeyNotation, LettersAndDigitsAreTheirVirtualKeysOnEveryLayout) {
  using wf::platform::win32::letter_or_digit_vk;
  struct Case {
    char32_t ch;
    unsigned vk;
  };
  for (const Case& c : {Case{U'a', 'A'}, Case{U'd', 'D'}, Case{U'z', 'Z'}, Case{U'V', 'V'}, Case{U'0', '0'},
                        Case{U'9', '9'}, Case{U'-', 0}, Case{U'\u00e9', 0}, Case{U'\u0434', 0}}) {
    SCOPED_TRACE(static_cast<unsigned>(c.ch));
    EXPECT_EQ(letter_or_digit_vk(c.ch), c.vk);
  }
  // On the US layout ctrl+alt types nothing: no combination is AltGr there.
  HKL us = LoadKeyboardLayoutW(L"00000409", 0);
  for (unsigned vk : {'D', 'V', '7'}) EXPECT_EQ(wf::platform::win32::altgr_text(vk, us), L"") << vk;
}

TEST(Win32KeyNotation, UnreadableCombinationsSayWhy) {
  struct Case {
    const char* text;
    // A fragment of the message, matched with HasSubstr, so the wording around it may change.
    const char* why;
  };
  for (const Case& c :
       {Case{"ctrl+", "a key name is missing"}, Case{"", "a key name is missing"},
        Case{"ctrl+ctrl+d", "\"ctrl\" is named twice"}, Case{"hyper+d", "\"hyper\" is not a modifier"},
        Case{"ctrl+alt", "it names only modifiers"}, Case{"ctrl+altgr", "AltGr"},
        Case{"ctrl+notakey", "\"notakey\" is not a key name"}}) {
    SCOPED_TRACE(c.text);
    try {
      to_virtual(c.text);
      // Reached only when to_virtual returns. It records the failure without throwing, so the
      // catch below does not take it for the expected error.
      ADD_FAILURE() << "no error";
    } catch (const KeyboardError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.why));
    }
  }
}

class Win32KeyboardTest : public testing::Test {
 protected:
  // Declared before the keyboard, so the window exists first and outlives it.
  FocusedWindow window;
  Win32Keyboard keyboard;
};

TEST_F(Win32KeyboardTest, HotkeyFiresOnItsThreadUntilRemoved) {
  // Atomic because the callback runs on another thread, as the thread id check below confirms.
  std::atomic<int> presses{0};
  std::atomic<DWORD> thread{0};
  keyboard.add_hotkey("ctrl+alt+d", [&] {
    // Stored before the count goes up, so a test that sees presses == 1 also sees the thread id.
    thread = GetCurrentThreadId();
    ++presses;
  });
  keyboard.send("ctrl+alt+d");
  ASSERT_TRUE(eventually([&] { return presses == 1; }));
  EXPECT_NE(thread.load(), GetCurrentThreadId());
  // Other combinations and the bare key do not fire it.
  keyboard.send("ctrl+d");
  keyboard.send("alt+shift+d");
  // With no event to wait for, a fixed delay gives a wrongly fired hotkey time to show up in the
  // count.
  Sleep(200);
  EXPECT_EQ(presses, 1);

  keyboard.remove_hotkey("ctrl+alt+d");
  keyboard.send("ctrl+alt+d");
  Sleep(200);
  EXPECT_EQ(presses, 1);
  EXPECT_THROW(keyboard.remove_hotkey("ctrl+alt+d"), HotkeyLookupError);
  // Removal goes by the text it was registered under.
  keyboard.add_hotkey("ctrl+alt+d", [] {});
  // The same keys in other capitals do not match. The failed removal leaves the registration in
  // place, which the next line then removes.
  EXPECT_THROW(keyboard.remove_hotkey("Ctrl+Alt+D"), HotkeyLookupError);
  EXPECT_NO_THROW(keyboard.remove_hotkey("ctrl+alt+d"));
}

TEST_F(Win32KeyboardTest, CombinationHeldByAnotherProgramIsAClearError) {
  // Another program's registration: a window of another thread holds ctrl+alt+j.
  std::promise<HWND> made;
  std::atomic<DWORD> other_id{0};
  // A hotkey belongs to the thread that registered it, so this thread creates the window,
  // registers, pumps messages and cleans up itself.
  std::thread other([&] {
    other_id = GetCurrentThreadId();
    HWND h = CreateWindowExW(0, L"STATIC", L"other", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    RegisterHotKey(h, 7, MOD_CONTROL | MOD_ALT, 'J');
    // Set only after RegisterHotKey, so once the main thread continues the combination has been
    // claimed and other_id is filled in.
    made.set_value(h);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    UnregisterHotKey(h, 7);
    DestroyWindow(h);
  });
  made.get_future().get();
  try {
    keyboard.add_hotkey("ctrl+alt+j", [] {});
    ADD_FAILURE() << "no error";
  } catch (const KeyboardError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"ctrl+alt+j\" is already taken by another program"));
  }
  // WM_QUIT makes GetMessageW return 0, which ends the loop and lets the thread unregister the
  // hotkey before the join.
  PostThreadMessageW(other_id, WM_QUIT, 0, 0);
  other.join();
  EXPECT_THROW(keyboard.add_hotkey("ctrl+alt+nokey", [] {}), KeyboardError);
}

TEST_F(Win32KeyboardTest, ReadsTheNextCombinationWithoutSwallowingIt) {
  // read_combination blocks until keys arrive, so it runs on its own thread while this one sends
  // them.
  auto read = std::async(std::launch::async, [&] { return keyboard.read_combination(); });
  Sleep(200);                // the hook is in place
  keyboard.send("shift+a");  // not read yet? it is: the first combination pressed wins
  ASSERT_EQ(read.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(read.get(), "shift+a");
  // The window still received the key.
  EXPECT_TRUE(eventually([&] {
    auto keys = window.keys_down();
    // Exactly one 'A' means the key was neither swallowed nor delivered twice. Other keys, such as
    // the shift, are not counted.
    return std::count(keys.begin(), keys.end(), 'A') == 1;
  }));

  auto second = std::async(std::launch::async, [&] { return keyboard.read_combination(); });
  Sleep(200);
  keyboard.send("ctrl+alt+f7");
  ASSERT_EQ(second.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(second.get(), "ctrl+alt+f7");
}

// Recording a combination that is also a hotkey: the press is read, the hotkey's command does not
// run, neither for that press nor while the read waits; afterwards the hotkey works again.
TEST_F(Win32KeyboardTest, AHotkeyPressedToBeRecordedRunsNoCommand) {
  std::atomic<int> presses{0};
  keyboard.add_hotkey("ctrl+alt+d", [&] { ++presses; });
  struct Case {
    const char* pressed;
    const char* read;
  } cases[] = {{"ctrl+alt+d", "ctrl+alt+d"}, {"escape", "esc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pressed);
    auto read = std::async(std::launch::async, [&] { return keyboard.read_combination(); });
    Sleep(200);
    keyboard.send(c.pressed);
    ASSERT_EQ(read.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(read.get(), c.read);
    Sleep(200);
    EXPECT_EQ(presses, 0);
  }
  Sleep(600);  // past the moment that ended the last read
  keyboard.send("ctrl+alt+d");
  EXPECT_TRUE(eventually([&] { return presses == 1; }));
  keyboard.remove_hotkey("ctrl+alt+d");
}

TEST_F(Win32KeyboardTest, ReleasesHeldModifiers) {
  // Pressed with SendInput rather than through the keyboard object, so release_key has to let go
  // of a key that it did not press itself.
  INPUT down{};
  down.type = INPUT_KEYBOARD;
  down.ki.wVk = VK_CONTROL;
  SendInput(1, &down, sizeof down);
  // The high bit of GetAsyncKeyState is set while the key is down.
  ASSERT_TRUE(eventually([] { return (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0; }));
  keyboard.release_key("ctrl");
  EXPECT_TRUE(eventually([] { return (GetAsyncKeyState(VK_CONTROL) & 0x8000) == 0; }));
  EXPECT_THROW(keyboard.release_key("nokey"), KeyboardError);
}

// A hotkey with a Windows key (or any other modifier) still held: the copy and paste keystrokes
// release it first and arrive as plain ctrl+c and ctrl+v, and it stays released.
TEST_F(Win32KeyboardTest, SentCombinationsReleaseEveryHeldModifierFirst) {
  for (unsigned held : {VK_LWIN, VK_RWIN, VK_LMENU, VK_LSHIFT}) {
    SCOPED_TRACE(held);
    INPUT down{};
    down.type = INPUT_KEYBOARD;
    down.ki.wVk = static_cast<WORD>(held);
    down.ki.dwFlags = (held == VK_LWIN || held == VK_RWIN) ? KEYEVENTF_EXTENDEDKEY : 0;
    SendInput(1, &down, sizeof down);
    ASSERT_TRUE(eventually([&] { return (GetAsyncKeyState(static_cast<int>(held)) & 0x8000) != 0; }));
    const auto before = window.keys_down().size();
    keyboard.send("ctrl+c");
    ASSERT_TRUE(eventually([&] {
      auto keys = window.keys_down();
      return keys.size() > before &&
             std::count(keys.begin() + static_cast<long>(before), keys.end(), 'C') == 1;
    }));
    EXPECT_EQ(GetAsyncKeyState(static_cast<int>(held)) & 0x8000, 0);
    EXPECT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0);
  }
  const auto with_windows = window.keys_down_with_windows_key();
  EXPECT_EQ(std::count(with_windows.begin(), with_windows.end(), 'C'), 0);
  EXPECT_EQ(std::count(with_windows.begin(), with_windows.end(), VK_CONTROL), 0);
  // What send() lets go of: both Windows keys and every left and right modifier.
  const auto keys = wf::platform::win32::held_modifier_keys();
  for (unsigned vk : {VK_LWIN, VK_RWIN, VK_LCONTROL, VK_RCONTROL, VK_LMENU, VK_RMENU, VK_LSHIFT, VK_RSHIFT})
    EXPECT_EQ(std::count(keys.begin(), keys.end(), vk), 1) << vk;
}

// The hotkey's own key still held: the wait ends when it goes up, or at the bound while it stays down.
TEST_F(Win32KeyboardTest, WaitsUntilAKeyIsReleased) {
  auto key = [](WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &in, sizeof in);
  };
  EXPECT_TRUE(keyboard.wait_key_released("d", 0ms));  // not down at all
  key('D', false);
  ASSERT_TRUE(eventually([] { return (GetAsyncKeyState('D') & 0x8000) != 0; }));
  EXPECT_FALSE(keyboard.wait_key_released("d", 100ms));
  const auto started = std::chrono::steady_clock::now();
  auto waited = std::async(std::launch::async, [&] { return keyboard.wait_key_released("D", 3000ms); });
  Sleep(250);
  EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);
  key('D', true);
  ASSERT_EQ(waited.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  // Modifiers by their names too.
  key(VK_MENU, false);
  ASSERT_TRUE(eventually([] { return (GetAsyncKeyState(VK_MENU) & 0x8000) != 0; }));
  EXPECT_FALSE(keyboard.wait_key_released("alt", 50ms));
  key(VK_MENU, true);
  EXPECT_TRUE(keyboard.wait_key_released("alt", 1000ms));
  EXPECT_THROW(keyboard.wait_key_released("nokey", 10ms), KeyboardError);
}

// Keys to a program above this one's integrity level would be dropped by Windows: send() refuses and
// says why. Under Wine every program has the same level, so the decision is tested by its table.
TEST(Win32KeyboardIntegrity, KeysAreRefusedOnlyForAWindowAboveThisProgram) {
  using wf::platform::win32::input_blocked;
  constexpr unsigned long low = SECURITY_MANDATORY_LOW_RID, medium = SECURITY_MANDATORY_MEDIUM_RID,
                          high = SECURITY_MANDATORY_HIGH_RID, system = SECURITY_MANDATORY_SYSTEM_RID;
  struct Case {
    std::optional<unsigned long> ours, theirs;
    bool denied, blocked;
  };
  for (const Case& c :
       {Case{medium, medium, false, false}, Case{medium, high, false, true}, Case{medium, low, false, false},
        Case{high, high, false, false}, Case{high, system, false, true}, Case{low, medium, false, true},
        Case{medium, std::nullopt, true, true}, Case{high, std::nullopt, true, false},
        Case{medium, std::nullopt, false, false}, Case{std::nullopt, high, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.ours.value_or(0) << " " << c.theirs.value_or(0) << " " << c.denied);
    EXPECT_EQ(input_blocked(c.ours, c.theirs, c.denied), c.blocked);
  }
  bool denied = true;
  const auto own = wf::platform::win32::process_integrity(GetCurrentProcessId(), denied);
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(denied);
  EXPECT_GE(*own, SECURITY_MANDATORY_LOW_RID);
  EXPECT_THAT(wf::platform::win32::blocked_input_text(), HasSubstr("runs as administrator"));
}

// ---------------------------------------------------------------- clipboard

TEST(Win32ClipboardTest, TextRoundTripsAsUnicode) {
  Win32Clipboard clip;
  for (const std::string& text :
       {std::string("plain"), std::string("Zo\xc3\xab \xe2\x80\x94 na\xc3\xafve \xf0\x9f\x98\x80"),
        std::string("line one\r\nline two\n"), std::string(20000, 'x')}) {
    SCOPED_TRACE(text.substr(0, 20));
    clip.write_text(text);
    EXPECT_EQ(clip.read_text(), text);
  }
  clip.write_text("");
  EXPECT_EQ(clip.read_text(), "");
  // Another writer's plain CF_UNICODETEXT reads the same way.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  const wchar_t other[] = L"from another program \u00e9";
  // The size includes the terminating null, which marks the end of CF_UNICODETEXT data. Clipboard
  // memory has to be allocated as moveable.
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, sizeof other);
  memcpy(GlobalLock(g), other, sizeof other);
  GlobalUnlock(g);
  // On success the system owns the memory, so it is not freed here.
  SetClipboardData(CF_UNICODETEXT, g);
  CloseClipboard();
  EXPECT_EQ(clip.read_text(), "from another program \xc3\xa9");
}

TEST(Win32ClipboardTest, ServedOnlyOnceAnotherProgramFetchedTheText) {
  Win32Clipboard clip;
  clip.write_text("pasted");
  // Nobody has fetched yet, so this runs into its time-out. The 150 ms also keep the next fetch
  // from falling right after the write.
  EXPECT_FALSE(clip.wait_until_served(150ms));
  // A fetch from another thread asks the clipboard's window to render the text.
  std::string fetched;
  std::thread reader([&] { fetched = Win32Clipboard().read_text(); });
  reader.join();
  EXPECT_EQ(fetched, "pasted");
  // A zero time-out is enough because the reader was joined and its fetch is already on record.
  EXPECT_TRUE(clip.wait_until_served(0ms));

  // A fetch within moments of the write (a clipboard manager) does not count.
  clip.write_text("again");
  std::thread quick([&] { fetched = Win32Clipboard().read_text(); });
  quick.join();
  EXPECT_EQ(fetched, "again");
  EXPECT_FALSE(clip.wait_until_served(100ms));
}

TEST(Win32ClipboardTest, TextNobodyAskedForIsPutOnTheClipboardForReal) {
  Win32Clipboard clip;
  clip.write_text("restored clipboard");
  Sleep(3300);  // past the moment it renders the text itself
  std::string fetched;
  std::thread reader([&] { fetched = Win32Clipboard().read_text(); });
  reader.join();
  EXPECT_EQ(fetched, "restored clipboard");
  // The text was there already: no program's request was needed, so nothing was served.
  EXPECT_FALSE(clip.wait_until_served(0ms));
}

TEST(Win32ClipboardTest, WaitsBrieflyForAProgramThatHoldsTheClipboard) {
  Win32Clipboard clip;
  // Returns only once the other thread has been through OpenClipboard, so the write under test
  // cannot get in ahead of it. The caller must join the returned thread.
  auto hold = [](std::chrono::milliseconds d) {
    std::promise<void> opened;
    auto f = opened.get_future();
    // A promise can only be moved, and set_value changes it, hence the init-capture and mutable.
    std::thread t([d, p = std::move(opened)]() mutable {
      OpenClipboard(nullptr);
      p.set_value();
      std::this_thread::sleep_for(d);
      CloseClipboard();
    });
    f.wait();
    return t;
  };
  // The write has to outlast an 80 ms hold but give up before a 1500 ms one ends.
  std::thread shortly = hold(80ms);
  EXPECT_NO_THROW(clip.write_text("after a moment"));
  shortly.join();
  EXPECT_EQ(clip.read_text(), "after a moment");

  std::thread long_hold = hold(1500ms);
  EXPECT_THROW(clip.write_text("too long"), ClipboardError);
  long_hold.join();
  // Read after the join, when the clipboard is free again. The failed write left the earlier text
  // untouched.
  EXPECT_EQ(clip.read_text(), "after a moment");
}

// ---------------------------------------------------------------- content in every format

namespace {

std::string bytes_of(UINT format) {
  HANDLE h = GetClipboardData(format);
  if (!h) return "<absent>";
  const auto* p = static_cast<const char*>(GlobalLock(h));
  std::string bytes(p, GlobalSize(h));
  GlobalUnlock(h);
  return bytes;
}

void put(UINT format, const std::string& bytes) {
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  memcpy(GlobalLock(g), bytes.data(), bytes.size());
  GlobalUnlock(g);
  ASSERT_TRUE(SetClipboardData(format, g));
}

// A 2x2 bottom-up 32-bit DIB: the header and its pixels.
std::string small_dib() {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = 2;
  h.biHeight = 2;
  h.biPlanes = 1;
  h.biBitCount = 32;
  h.biCompression = BI_RGB;
  h.biSizeImage = 16;
  std::string dib(reinterpret_cast<const char*>(&h), sizeof h);
  dib += std::string("\x10\x20\x30\xff\x40\x50\x60\xff\x70\x80\x90\xff\xa0\xb0\xc0\xff", 16);
  return dib;
}

// A DROPFILES list of one file.
std::string one_file() {
  DROPFILES d{};
  d.pFiles = sizeof d;
  d.fWide = TRUE;
  std::string bytes(reinterpret_cast<const char*>(&d), sizeof d);
  const wchar_t files[] = L"C:\\users\\picture.png\0";
  bytes.append(reinterpret_cast<const char*>(files), sizeof files);
  return bytes;
}

bool has_format(const wchar_t* name) {
  return IsClipboardFormatAvailable(RegisterClipboardFormatW(name)) != 0;
}

}  // namespace

TEST(Win32ClipboardContent, FormatsAreKeptByWhatTheirHandlesHold) {
  using wf::platform::win32::saved_format_kind;
  using wf::platform::win32::SavedFormatKind;
  struct Case {
    UINT format;
    SavedFormatKind kind;
  };
  for (const Case& c :
       {Case{CF_UNICODETEXT, SavedFormatKind::memory}, Case{CF_DIB, SavedFormatKind::memory},
        Case{CF_DIBV5, SavedFormatKind::memory}, Case{CF_HDROP, SavedFormatKind::memory},
        Case{CF_LOCALE, SavedFormatKind::memory}, Case{0xC123, SavedFormatKind::memory},
        Case{CF_ENHMETAFILE, SavedFormatKind::enhanced_metafile}, Case{CF_BITMAP, SavedFormatKind::skipped},
        Case{CF_PALETTE, SavedFormatKind::skipped}, Case{CF_METAFILEPICT, SavedFormatKind::skipped},
        Case{CF_OWNERDISPLAY, SavedFormatKind::skipped}, Case{CF_PRIVATEFIRST + 3, SavedFormatKind::skipped},
        Case{CF_GDIOBJFIRST, SavedFormatKind::skipped}}) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(saved_format_kind(c.format), c.kind);
  }
}

// An image with its PNG, a list of files and text: all of it comes back byte for byte after the
// clipboard held Wrenfold's own text, and it is not marked as Wrenfold's passing text.
TEST(Win32ClipboardContent, EveryFormatComesBackAsItWas) {
  Win32Clipboard clip;
  const UINT png = RegisterClipboardFormatW(L"PNG");
  const UINT html = RegisterClipboardFormatW(L"HTML Format");
  const std::string png_bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-not-a-real-image", 29);
  const std::string html_bytes = "Version:0.9\r\nStartHTML:0\r\n<b>bold</b>";
  const std::wstring text = L"caption \u00e9";
  const std::string text_bytes(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  put(CF_DIB, small_dib());
  put(png, png_bytes);
  put(html, html_bytes);
  put(CF_HDROP, one_file());
  put(CF_UNICODETEXT, text_bytes);
  CloseClipboard();

  auto saved = clip.save_content();
  ASSERT_TRUE(saved);
  clip.write_text("the selection");
  ASSERT_EQ(clip.read_text(), "the selection");
  ASSERT_TRUE(clip.restore_content(*saved));

  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(bytes_of(CF_DIB).substr(0, small_dib().size()), small_dib());
  EXPECT_EQ(bytes_of(png), png_bytes);
  EXPECT_EQ(bytes_of(html), html_bytes);
  EXPECT_EQ(bytes_of(CF_HDROP), one_file());
  EXPECT_EQ(bytes_of(CF_UNICODETEXT).substr(0, text_bytes.size()), text_bytes);
  // The image is still an image for programs that ask for a bitmap.
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_BITMAP));
  for (const auto& name : wf::platform::win32::transient_format_names()) {
    EXPECT_FALSE(has_format(name.c_str())) << narrow_for_test(name);
  }
  CloseClipboard();
  EXPECT_EQ(clip.read_text(), "caption \xc3\xa9");
}

TEST(Win32ClipboardContent, NothingToKeepWhenTheClipboardIsEmpty) {
  Win32Clipboard clip;
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  EXPECT_EQ(clip.save_content(), nullptr);
}

// A format larger than the bound is left out; the rest is kept.
TEST(Win32ClipboardContent, AFormatBeyondTheBoundIsLeftOut) {
  Win32Clipboard clip;
  const UINT huge = RegisterClipboardFormatW(L"Wrenfold test huge");
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  put(huge, std::string((33u << 20), 'h'));
  put(CF_DIB, small_dib());
  CloseClipboard();
  auto saved = clip.save_content();
  ASSERT_TRUE(saved);
  clip.write_text("x");
  ASSERT_TRUE(clip.restore_content(*saved));
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_FALSE(IsClipboardFormatAvailable(huge));
  EXPECT_EQ(bytes_of(CF_DIB).substr(0, small_dib().size()), small_dib());
  CloseClipboard();
}

// Wrenfold's own writes (the captured selection, the correction, a text put back) stay out of
// clipboard history and cloud sync.
TEST(Win32ClipboardContent, OwnWritesAreMarkedAsPassing) {
  Win32Clipboard clip;
  clip.write_text("the correction");
  ASSERT_TRUE(OpenClipboard(nullptr));
  for (const auto& name : wf::platform::win32::transient_format_names()) {
    SCOPED_TRACE(narrow_for_test(name));
    EXPECT_TRUE(has_format(name.c_str()));
    if (name != L"ExcludeClipboardContentFromMonitorProcessing") {
      EXPECT_EQ(bytes_of(RegisterClipboardFormatW(name.c_str())), std::string(4, '\0'));
    }
  }
  CloseClipboard();
  EXPECT_EQ(clip.read_text(), "the correction");
}
