// The Win32 keyboard facility and clipboard against Wine's own windows, input queue and clipboard.
#include <windows.h>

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

TEST(Win32KeyNotation, CombinationsMapToVirtualKeysOfTheLayout) {
  struct Case {
    const char* text;
    unsigned mods;
    unsigned vk;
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

TEST(Win32KeyNotation, UnreadableCombinationsSayWhy) {
  struct Case {
    const char* text;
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
      ADD_FAILURE() << "no error";
    } catch (const KeyboardError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.why));
    }
  }
}

class Win32KeyboardTest : public testing::Test {
 protected:
  FocusedWindow window;
  Win32Keyboard keyboard;
};

TEST_F(Win32KeyboardTest, HotkeyFiresOnItsThreadUntilRemoved) {
  std::atomic<int> presses{0};
  std::atomic<DWORD> thread{0};
  keyboard.add_hotkey("ctrl+alt+d", [&] {
    thread = GetCurrentThreadId();
    ++presses;
  });
  keyboard.send("ctrl+alt+d");
  ASSERT_TRUE(eventually([&] { return presses == 1; }));
  EXPECT_NE(thread.load(), GetCurrentThreadId());
  // Other combinations and the bare key do not fire it.
  keyboard.send("ctrl+d");
  keyboard.send("alt+shift+d");
  Sleep(200);
  EXPECT_EQ(presses, 1);

  keyboard.remove_hotkey("ctrl+alt+d");
  keyboard.send("ctrl+alt+d");
  Sleep(200);
  EXPECT_EQ(presses, 1);
  EXPECT_THROW(keyboard.remove_hotkey("ctrl+alt+d"), HotkeyLookupError);
  // Removal goes by the text it was registered under.
  keyboard.add_hotkey("ctrl+alt+d", [] {});
  EXPECT_THROW(keyboard.remove_hotkey("Ctrl+Alt+D"), HotkeyLookupError);
  EXPECT_NO_THROW(keyboard.remove_hotkey("ctrl+alt+d"));
}

TEST_F(Win32KeyboardTest, CombinationHeldByAnotherProgramIsAClearError) {
  // Another program's registration: a window of another thread holds ctrl+alt+j.
  std::promise<HWND> made;
  std::atomic<DWORD> other_id{0};
  std::thread other([&] {
    other_id = GetCurrentThreadId();
    HWND h = CreateWindowExW(0, L"STATIC", L"other", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    RegisterHotKey(h, 7, MOD_CONTROL | MOD_ALT, 'J');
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
  PostThreadMessageW(other_id, WM_QUIT, 0, 0);
  other.join();
  EXPECT_THROW(keyboard.add_hotkey("ctrl+alt+nokey", [] {}), KeyboardError);
}

TEST_F(Win32KeyboardTest, ReadsTheNextCombinationWithoutSwallowingIt) {
  auto read = std::async(std::launch::async, [&] { return keyboard.read_combination(); });
  Sleep(200);                // the hook is in place
  keyboard.send("shift+a");  // not read yet? it is: the first combination pressed wins
  ASSERT_EQ(read.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(read.get(), "shift+a");
  // The window still received the key.
  EXPECT_TRUE(eventually([&] {
    auto keys = window.keys_down();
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
  INPUT down{};
  down.type = INPUT_KEYBOARD;
  down.ki.wVk = VK_CONTROL;
  SendInput(1, &down, sizeof down);
  ASSERT_TRUE(eventually([] { return (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0; }));
  keyboard.release_key("ctrl");
  EXPECT_TRUE(eventually([] { return (GetAsyncKeyState(VK_CONTROL) & 0x8000) == 0; }));
  EXPECT_THROW(keyboard.release_key("nokey"), KeyboardError);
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
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, sizeof other);
  memcpy(GlobalLock(g), other, sizeof other);
  GlobalUnlock(g);
  SetClipboardData(CF_UNICODETEXT, g);
  CloseClipboard();
  EXPECT_EQ(clip.read_text(), "from another program \xc3\xa9");
}

TEST(Win32ClipboardTest, ServedOnlyOnceAnotherProgramFetchedTheText) {
  Win32Clipboard clip;
  clip.write_text("pasted");
  EXPECT_FALSE(clip.wait_until_served(150ms));
  // A fetch from another thread asks the clipboard's window to render the text.
  std::string fetched;
  std::thread reader([&] { fetched = Win32Clipboard().read_text(); });
  reader.join();
  EXPECT_EQ(fetched, "pasted");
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
  auto hold = [](std::chrono::milliseconds d) {
    std::promise<void> opened;
    auto f = opened.get_future();
    std::thread t([d, p = std::move(opened)]() mutable {
      OpenClipboard(nullptr);
      p.set_value();
      std::this_thread::sleep_for(d);
      CloseClipboard();
    });
    f.wait();
    return t;
  };
  std::thread shortly = hold(80ms);
  EXPECT_NO_THROW(clip.write_text("after a moment"));
  shortly.join();
  EXPECT_EQ(clip.read_text(), "after a moment");

  std::thread long_hold = hold(1500ms);
  EXPECT_THROW(clip.write_text("too long"), ClipboardError);
  long_hold.join();
  EXPECT_EQ(clip.read_text(), "after a moment");
}
