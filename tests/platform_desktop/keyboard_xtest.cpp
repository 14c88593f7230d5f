// SPDX-License-Identifier: GPL-3.0-or-later
// The X11 keyboard facility against a real X server (run by scripts/test.d/40-desktop).
#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_key_names.h"
#include "platform/linux/x11_keyboard.h"
#include "platform_desktop/x_session.h"
#include "support/hotkey_notation.h"

namespace {

using namespace wf::test::desktop;
using wf::platform::HotkeyLookupError;
using wf::platform::KeyboardError;
using wf::platform::linux_os::X11Keyboard;

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display";
    start_gtk_thread();
    sh("setxkbmap us");
  }
  void TearDown() override {
    if (have_display()) sh("setxkbmap us");
  }
};

struct Counter {
  std::atomic<int> count{0};
  std::mutex m;
  std::thread::id thread;
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(m);
      thread = std::this_thread::get_id();
      ++count;
    };
  }
  bool reaches(int n) {
    return wait_until([&] { return count.load() >= n; }, std::chrono::seconds(3));
  }
};

TEST_F(KeyboardTest, HotkeyPressReachesCallbackInEveryLockState) {
  X11Keyboard kb;
  Counter c;
  kb.add_hotkey("ctrl+alt+d", c.callback());
  struct Case {
    const char* name;
    const char* before;  // toggles a lock key
  } cases[] = {{"plain", ""},
               {"caps lock", "Caps_Lock"},
               {"num and caps lock", "Num_Lock"},
               {"num lock", "Caps_Lock"}};
  int expected = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    if (*cs.before) sh(std::string("xdotool key ") + cs.before);
    sh("xdotool key ctrl+alt+d");
    EXPECT_TRUE(c.reaches(++expected));
  }
  sh("xdotool key Num_Lock");
  EXPECT_NE(c.thread, std::this_thread::get_id());
  // Other modifiers on top are another combination.
  sh("xdotool key ctrl+alt+shift+d");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.count.load(), expected);
}

TEST_F(KeyboardTest, KeysArriveAtTheFocusedWindowAfterAHotkeyPress) {
  // The callback sends keys while the hotkey is still held, as the correction command does.
  TextWindow target("wf-target-after-hotkey");
  ASSERT_TRUE(target.focus());
  X11Keyboard kb;
  std::promise<void> sent;
  kb.add_hotkey("ctrl+alt+k", [&] {
    std::thread([&] {
      kb.send("o");
      kb.send("n");
      sent.set_value();
    }).detach();
  });
  sh("xdotool keydown ctrl+alt+k; sleep 0.3; xdotool keyup k+alt+ctrl");
  sent.get_future().wait();
  EXPECT_TRUE(wait_until([&] { return target.text() == "on"; })) << target.text();
}

TEST_F(KeyboardTest, CombinationHeldByAnotherClientIsRefused) {
  // Another client grabs ctrl+alt+g first; its own errors must still reach its own error handler.
  static std::atomic<int> foreign_errors{0};
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XSetErrorHandler(+[](Display*, XErrorEvent*) -> int {
    ++foreign_errors;
    return 0;
  });
  KeyCode g = XKeysymToKeycode(other, XK_g);
  for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(other, g, ControlMask | Mod1Mask | lock, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
  XSync(other, False);

  X11Keyboard kb;
  try {
    kb.add_hotkey("ctrl+alt+g", [] {});
    FAIL() << "expected KeyboardError";
  } catch (const KeyboardError& e) {
    EXPECT_NE(std::string(e.what()).find("already taken by another program"), std::string::npos) << e.what();
  }
  // Nothing stays registered under the refused text.
  EXPECT_THROW(kb.remove_hotkey("ctrl+alt+g"), HotkeyLookupError);

  XUnmapWindow(other, 0x7fffffff);  // BadWindow on the other connection
  XSync(other, False);
  EXPECT_EQ(foreign_errors.load(), 1);

  XUngrabKey(other, AnyKey, AnyModifier, DefaultRootWindow(other));
  XCloseDisplay(other);
  Counter c;
  kb.add_hotkey("ctrl+alt+g", c.callback());
  sh("xdotool key ctrl+alt+g");
  EXPECT_TRUE(c.reaches(1));
}

TEST_F(KeyboardTest, UnreadableCombinationsAreKeyboardErrors) {
  X11Keyboard kb;
  using namespace std::string_literals;
  // Every failure to read a combination is a KeyboardError: no other exception escapes.
  for (const std::string& text : {""s,
                                  "ctrl+"s,
                                  "+d"s,
                                  "ctrl+alt"s,
                                  "hyper+d"s,
                                  "ctrl+ctrl+d"s,
                                  "ctrl+alt+nosuchkey"s,
                                  "ctrl+d+alt"s,
                                  "altgr+e"s,
                                  "ctrl+shift_l"s,
                                  "ctrl+f25"s,
                                  "ctrl+f99999999999"s,
                                  "ctrl+f0"s,
                                  "ctrl+f\xff\xfe"s,
                                  "ctrl+alt+d\0x"s,
                                  "ctrl+\0"s,
                                  "ctrl+\x01"s,
                                  "ctrl+u110000"s,
                                  "ctrl+ud800"s,
                                  "ctrl+0xffffffffff"s}) {
    SCOPED_TRACE(text);
    for (auto call : {+[](X11Keyboard&k, const std::string&t) { k.add_hotkey(t, [] {}); },
                      +[](X11Keyboard&k, const std::string&t) { k.send(t); }}) {
      try {
        call(kb, text);
        ADD_FAILURE() << "accepted";
      } catch (const KeyboardError&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not a KeyboardError: " << e.what();
      }
    }
  }
}

// Every key symbol a layout can put on a key gets a name from read_combination that reads back,
// through the notation, as the same key symbol: legacy symbols, the XF86 keys and the Unicode
// symbols of other scripts (armenian_ayb, u05bc).
TEST(KeyNames, EveryNameTheRecorderGivesReadsBackAsItsKey) {
  namespace hn = wf::support::hotkey_notation;
  using wf::platform::linux_os::x11_key_name;
  using wf::platform::linux_os::x11_keysym_named;
  // Modifier keys are never the key of a recorded combination.
  auto recordable = [](unsigned long k) {
    return XKeysymToString(k) && !IsModifierKey(k) && k != XK_ISO_Level3_Shift && k != XK_ISO_Level5_Shift &&
           k != XK_Caps_Lock && k != XK_Num_Lock;
  };
  std::vector<unsigned long> keysyms;
  for (unsigned long k = 0x20; k <= 0xffff; ++k)
    if (recordable(k)) keysyms.push_back(k);
  for (unsigned long k = 0x1008ff00; k <= 0x1008ffff; ++k)
    if (XKeysymToString(k)) keysyms.push_back(k);
  for (unsigned long cp = 0x100; cp <= 0x10ffff; cp += cp < 0x10000 ? 1 : 97)
    if (cp < 0xd800 || cp > 0xdfff) keysyms.push_back(0x01000000 + cp);
  std::size_t failures = 0;
  for (unsigned long k : keysyms) {
    const std::string name = x11_key_name(k);
    const std::string text = hn::format(hn::ctrl | hn::alt, name);
    unsigned long back = 0;
    std::string why;
    try {
      const hn::Combination c = hn::parse(text);
      back = x11_keysym_named(c.key);
    } catch (const KeyboardError& e) {
      why = e.what();
    }
    if (back != k && ++failures <= 10)
      ADD_FAILURE() << std::hex << "keysym 0x" << k << " named \"" << name << "\" reads back as 0x" << back
                    << " " << why;
  }
  EXPECT_EQ(failures, 0u) << "of " << keysyms.size();
  EXPECT_EQ(x11_key_name(0x1000561), "u0561");  // armenian_ayb
  EXPECT_EQ(x11_key_name(0x10005bc), "u05bc");
  EXPECT_EQ(x11_key_name(XK_F12), "f12");
  EXPECT_EQ(x11_key_name(XK_Escape), "esc");

  // Key symbols without a name (a layout may give a key one as a bare number) are named by their
  // number, and only numbers a key symbol can have name one.
  struct Case {
    unsigned long keysym;
    const char* name;
  } unnamed[] = {{0x0100d800, "0x100d800"},  // the surrogate range names no character
                 {0x01384658, "0x1384658"},  // past Unicode
                 {0x1fffffff, "0x1fffffff"}};
  for (const auto& c : unnamed) {
    EXPECT_EQ(x11_key_name(c.keysym), c.name);
    EXPECT_EQ(x11_keysym_named(c.name), c.keysym) << c.name;
  }
  for (const char* name : {"0x20000000", "0x4081008ff1366666", "0x", "0xg1", "0x000000041"})
    EXPECT_EQ(x11_keysym_named(name), 0u) << name;
}

TEST_F(KeyboardTest, RemovalGoesByTheRegisteredText) {
  X11Keyboard kb;
  Counter c;
  EXPECT_THROW(kb.remove_hotkey("ctrl+alt+d"), HotkeyLookupError);
  kb.add_hotkey("Ctrl + Alt + J", c.callback());
  EXPECT_THROW(kb.remove_hotkey("ctrl+alt+j"), HotkeyLookupError);
  sh("xdotool key ctrl+alt+j");
  EXPECT_TRUE(c.reaches(1));
  kb.remove_hotkey("Ctrl + Alt + J");
  EXPECT_THROW(kb.remove_hotkey("Ctrl + Alt + J"), HotkeyLookupError);
  sh("xdotool key ctrl+alt+j");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.count.load(), 1);

  // Two texts for one combination share the grab: removing one keeps the other working.
  Counter a, b;
  kb.add_hotkey("ctrl+alt+j", a.callback());
  kb.add_hotkey("alt+ctrl+j", b.callback());
  sh("xdotool key ctrl+alt+j");
  EXPECT_TRUE(a.reaches(1));
  EXPECT_TRUE(b.reaches(1));
  kb.remove_hotkey("ctrl+alt+j");
  sh("xdotool key ctrl+alt+j");
  EXPECT_TRUE(b.reaches(2));
  EXPECT_EQ(a.count.load(), 1);
}

TEST_F(KeyboardTest, SendTypesIntoTheFocusedWindowReleasingHeldModifiers) {
  TextWindow target("wf-target-send");
  ASSERT_TRUE(target.focus());
  X11Keyboard kb;
  kb.send("h");
  kb.send("shift+i");
  kb.send("exclam");  // needs Shift on this layout
  EXPECT_TRUE(wait_until([&] { return target.text() == "hI!"; })) << target.text();

  // The user still holds ctrl and alt (the hotkey): the synthetic key must arrive alone.
  sh("xdotool keydown ctrl keydown alt");
  kb.send("x");
  EXPECT_TRUE(wait_until([&] { return target.text() == "hI!x"; })) << target.text();
  sh("xdotool keyup alt keyup ctrl");

  kb.send("ctrl+a");
  kb.send("backspace");
  EXPECT_TRUE(wait_until([&] { return target.text().empty(); })) << target.text();

  // release_key lets go of a held modifier and ignores one that is up.
  sh("xdotool keydown shift");
  kb.release_key("shift");
  kb.release_key("ctrl");
  sh("xdotool key y");
  EXPECT_TRUE(wait_until([&] { return target.text() == "y"; })) << target.text();
  EXPECT_THROW(kb.release_key("nosuchkey"), KeyboardError);
}

TEST_F(KeyboardTest, ReadCombinationSeesTheKeysWithoutSwallowingThem) {
  TextWindow target("wf-target-read");
  ASSERT_TRUE(target.focus());
  X11Keyboard kb;
  struct Case {
    const char* xdotool;
    const char* expected;
  } cases[] = {{"ctrl+shift+F5", "ctrl+shift+f5"},
               {"super+space", "windows+space"},
               {"ctrl+alt+Escape", "ctrl+alt+esc"},
               {"shift+a", "shift+a"},
               {"Return", "enter"}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.xdotool);
    auto result = std::async(std::launch::async, [&] { return kb.read_combination(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sh(std::string("xdotool key ") + cs.xdotool);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(result.get(), cs.expected);
  }
  EXPECT_TRUE(wait_until([&] { return target.text() == " A"; })) << target.text();  // space and A
  // What read_combination gives can be registered as it is.
  Counter c;
  kb.add_hotkey("ctrl+shift+f5", c.callback());
  sh("xdotool key ctrl+shift+F5");
  EXPECT_TRUE(c.reaches(1));

  // A hotkey's combination pressed to be read is read, and runs no command; the next press does.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto result = std::async(std::launch::async, [&] { return kb.read_combination(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sh("xdotool key ctrl+shift+F5");
    ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(result.get(), "ctrl+shift+f5");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(c.count.load(), 1 + round);
    sh("xdotool key ctrl+shift+F5");
    EXPECT_TRUE(c.reaches(2 + round));
  }
}

TEST_F(KeyboardTest, KeysFollowTheLayoutBySymbol) {
  X11Keyboard kb;
  Counter y, z;
  kb.add_hotkey("ctrl+alt+y", y.callback());  // registered on the US layout
  sh("setxkbmap de");
  kb.add_hotkey("ctrl+alt+z", z.callback());
  // Wait for the facility to re-grab after the mapping change: a probe registration is served
  // after the MappingNotify already queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sh("xdotool key ctrl+alt+y");
  sh("xdotool key ctrl+alt+z");
  EXPECT_TRUE(y.reaches(1));
  EXPECT_TRUE(z.reaches(1));
  // "@" is AltGr+q on the German layout.
  try {
    kb.add_hotkey("ctrl+alt+at", [] {});
    FAIL() << "expected KeyboardError";
  } catch (const KeyboardError& e) {
    EXPECT_NE(std::string(e.what()).find("AltGr"), std::string::npos) << e.what();
  }
  sh("setxkbmap us");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sh("xdotool key ctrl+alt+z");
  EXPECT_TRUE(z.reaches(2));
}

}  // namespace

namespace {

// A held key is seen as down until it goes up; a key that stays down past the bound gives false.
TEST_F(KeyboardTest, WaitKeyReleasedFollowsTheKeysState) {
  X11Keyboard kb;
  using namespace std::chrono_literals;
  EXPECT_TRUE(kb.wait_key_released("d", 0ms));  // up already

  sh("xdotool keydown d");
  EXPECT_FALSE(kb.wait_key_released("d", 100ms));
  auto released = std::async(std::launch::async, [&] { return kb.wait_key_released("d", 5000ms); });
  EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout);  // still held
  sh("xdotool keyup d");
  ASSERT_EQ(released.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(released.get());

  // The key of another notation, and names that are no key.
  sh("xdotool keydown F5");
  EXPECT_FALSE(kb.wait_key_released("F5", 50ms));
  sh("xdotool keyup F5");
  EXPECT_TRUE(kb.wait_key_released("f5", 1000ms));
  EXPECT_THROW(kb.wait_key_released("nosuchkey", 10ms), KeyboardError);
  EXPECT_THROW(kb.wait_key_released("ctrl", 10ms), KeyboardError);
}

}  // namespace
