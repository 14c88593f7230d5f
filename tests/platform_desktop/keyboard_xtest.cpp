// The X11 keyboard facility against a real X server (run by scripts/test.d/40-desktop).
#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/linux/x11_keyboard.h"
#include "platform_desktop/x_session.h"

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
  for (const char* text : {"", "ctrl+", "+d", "ctrl+alt", "hyper+d", "ctrl+ctrl+d", "ctrl+alt+nosuchkey",
                           "ctrl+d+alt", "altgr+e", "ctrl+shift_l", "ctrl+f25"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(kb.add_hotkey(text, [] {}), KeyboardError);
    EXPECT_THROW(kb.send(text), KeyboardError);
  }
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
