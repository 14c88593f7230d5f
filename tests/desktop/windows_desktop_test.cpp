// SPDX-License-Identifier: GPL-3.0-or-later
// The three card windows for real: opened through the dispatcher by their modules, driven from
// their pages in a real WebKit view, under openbox with a compositor. The backend is the fake one
// on loopback; the data folder is a temporary one.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "account/auth.h"
#include "desktop/gtk_env.h"
#include "platform/linux/card_app_side.h"
#include "platform/services.h"
#include "storage/app_state.h"
#include "support/fake_backend.h"
#include "support/queued_keyboard.h"
#include "support/temp_dir.h"
#include "voice/voice.h"
#include "windows/auth_window.h"
#include "windows/card_frame.h"
#include "windows/popup.h"
#include "windows/settings_window.h"

using nlohmann::json;
using namespace std::chrono_literals;
using wf::test::eval;
using wf::test::eval_until;
using wf::test::FakeBackend;

namespace {

using wf::test::QueuedKeyboard;

// Stands in for the desktop so that no browser opens: it keeps each address and reports success.
// The list is filled from other threads than the test's, so a reader must hold the mutex too.
class RecordingDesktop : public wf::platform::Desktop {
 public:
  bool open_url(const std::string& url) override {
    std::lock_guard lock(m);
    urls.push_back(url);
    return true;
  }
  void show_info_message(const std::string&, const std::string&) override {}
  std::mutex m;
  std::vector<std::string> urls;
};

// The local day as year-month-day, the form the fake usage rows carry.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Gives each test a fresh data folder, store, keyboard and desktop. A test starts a blocking
// window call with std::async, picks up the window with new_window(), drives its page with scripts
// or keys, then checks the future and that the window is gone.
class CardWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.install();
    wf::popup::set_speech(wf::voice::speak);  // as the start-up sequence sets it
    wf::app_state::use_store(wf::app_state::make_store());
    // An account was used in this data folder before: the sign-in window opens on signing in.
    std::filesystem::create_directories(appdata.path() / "Wrenfold");
    // Opening the stream is enough to create the file; it stays empty.
    std::ofstream(appdata.path() / "Wrenfold" / "signed_in_before");
    // The fixture keeps its own pointers to both, so a test can queue key presses and read the
    // opened addresses.
    wf::platform::services().keyboard = keyboard;
    wf::platform::services().desktop = desktop;
    // The baseline new_window() counts from. It includes the window that stays open throughout the
    // run.
    before = wf::test::gtk_toolkit()->windows().size();
  }
  void TearDown() override {
    // Clears up after a test that stopped half way, so its windows don't disturb the next test's
    // count. The keepalive window is spared.
    for (auto& w : wf::test::gtk_toolkit()->windows())
      if (wf::platform::linux_os::x11_id(*w) != keepalive_id()) wf::card_frame::destroy_quietly(w);
  }
  // The first window in the toolkit's list is the one that stays; this relies on the list keeping
  // the order of opening.
  static unsigned long keepalive_id() {
    return wf::platform::linux_os::x11_id(*wf::test::gtk_toolkit()->windows().front());
  }

  // The newest window, once a new one has appeared and its page is on screen.
  std::shared_ptr<wf::platform::Window> new_window(std::size_t count = 1) {
    std::shared_ptr<wf::platform::Window> w;
    // With one window at the start and a count of 2, this waits for three. A timeout is recorded
    // here, and the null returned below lets the test's own ASSERT stop it before it uses the
    // window.
    EXPECT_TRUE(
        wf::test::wait_until([&] { return wf::test::gtk_toolkit()->windows().size() >= before + count; }));
    auto all = wf::test::gtk_toolkit()->windows();
    if (all.size() < before + count) return nullptr;
    w = all.back();
    EXPECT_TRUE(eval_until(*w, "innerHeight > 0 && document.readyState === 'complete'"));
    return w;
  }
  // Compares the pointers themselves and polls, as a window leaves the toolkit's list some time
  // after its call has returned.
  bool gone(const std::shared_ptr<wf::platform::Window>& w) {
    return wf::test::wait_until([&] {
      for (auto& o : wf::test::gtk_toolkit()->windows())
        if (o == w) return false;
      return true;
    });
  }
  template <class T>
  static bool ready(std::future<T>& f, std::chrono::milliseconds t = 10s) {
    // Checked before get(), which would otherwise block for as long as the window call hangs; this
    // way a hang becomes a failed test.
    return f.wait_for(t) == std::future_status::ready;
  }

  // Declared ahead of env, which takes its path. Members are destroyed in reverse, so the variable
  // is dealt with before the folder goes.
  wf::test::TempDir appdata;
  wf::test::ScopedEnv env{"APPDATA", appdata.str().c_str()};
  FakeBackend fake;
  std::shared_ptr<QueuedKeyboard> keyboard = std::make_shared<QueuedKeyboard>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  // A test that opens a helper window of its own must take this count again afterwards, or
  // new_window() would be satisfied by the helper.
  std::size_t before = 0;
};

// ---- sign-in ----

TEST_F(CardWindows, SignInWithTheFormSettlesTrueAndCloses) {
  // show_sign_in() blocks until the window is settled, so the test thread stays free to drive the
  // page.
  auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
  auto w = new_window();
  ASSERT_TRUE(w);
  // The address is typed with a blank on either side, and signing in must still work.
  eval(*w, std::string("document.getElementById('email').value = ' ") + FakeBackend::kEmail +
               " '; document.getElementById('password').value = '" + FakeBackend::kPassword +
               "'; document.getElementById('submit').click();");
  ASSERT_TRUE(ready(result));
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(gone(w));
  EXPECT_TRUE(wf::auth::is_signed_in());
}

TEST_F(CardWindows, SignInRefusedShowsTheMessageAndStaysOpen) {
  auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
  auto w = new_window();
  ASSERT_TRUE(w);
  eval(*w, std::string("document.getElementById('email').value = '") + FakeBackend::kEmail +
               "'; document.getElementById('password').value = 'wrong-password'; "
               "document.getElementById('submit').click();");
  ASSERT_TRUE(eval_until(*w, "!document.getElementById('message').hidden"));
  EXPECT_EQ(eval(*w, "return document.getElementById('message').className;"), "message error");
  EXPECT_NE(eval(*w, "return document.getElementById('message').textContent;"), "");
  // The button has its normal label back, so another try is possible.
  EXPECT_EQ(eval(*w, "return document.getElementById('submit').textContent;"), "Sign in");
  // Still pending after 200 ms: a refused sign-in must not settle the call.
  EXPECT_NE(result.wait_for(200ms), std::future_status::ready);
  // Closing by other means: nobody is signed in.
  w->destroy();
  ASSERT_TRUE(ready(result));
  EXPECT_FALSE(result.get());
}

// Someone is already signed in, yet the close mark means no. The next test ends the window without
// it, and there the session decides the answer.
TEST_F(CardWindows, SignInCloseMarkSettlesFalseEvenWithASession) {
  fake.sign_in();
  auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
  auto w = new_window();
  ASSERT_TRUE(w);
  eval(*w, "document.getElementById('close').click();");
  ASSERT_TRUE(ready(result));
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(gone(w));
}

TEST_F(CardWindows, SignInDestroyedOtherwiseReportsTheSession) {
  fake.sign_in();
  auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
  auto w = new_window();
  ASSERT_TRUE(w);
  w->destroy();
  ASSERT_TRUE(ready(result));
  EXPECT_TRUE(result.get());
}

// Signing up succeeds but gives no session until the address is confirmed, so the page shows a
// success message, the call stays pending, and closing then yields false.
TEST_F(CardWindows, SignUpNeedingConfirmationKeepsTheWindowOpen) {
  fake.require_confirmation(true);
  auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
  auto w = new_window();
  ASSERT_TRUE(w);
  // The tab must be switched first, as the same fields and button serve both signing in and
  // signing up.
  eval(*w,
       "document.getElementById('tab-signup').click();"
       "document.getElementById('email').value = 'new@example.com';"
       "document.getElementById('password').value = 'long-enough-pw';"
       "document.getElementById('submit').click();");
  ASSERT_TRUE(eval_until(*w, "document.getElementById('message').className === 'message success'"));
  EXPECT_EQ(eval(*w, "return document.getElementById('message').textContent;"),
            "Check your email to confirm your account, then sign in.");
  EXPECT_NE(result.wait_for(200ms), std::future_status::ready);
  eval(*w, "document.getElementById('close').click();");
  ASSERT_TRUE(ready(result));
  EXPECT_FALSE(result.get());
}

// ---- popup ----

TEST_F(CardWindows, PopupSitsTopRightAndTakesTheFocus) {
  auto result =
      std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh cat", "the cat"); });
  auto w = new_window();
  ASSERT_TRUE(w);
  const unsigned long id = wf::platform::linux_os::x11_id(*w);
  const int width = wf::test::gtk_toolkit()->screens().at(0).width;
  auto g = wf::test::x_geometry(id);
  // 484 is the width of 460 plus a margin of 24. On a screen 1920 wide the popup starts at 1436
  // and ends at 1896; on one narrower than 484 it starts at 0.
  EXPECT_EQ(g.x, std::max(0, width - 484));
  EXPECT_EQ(g.y, 24);
  EXPECT_EQ(g.width, 460);
  EXPECT_EQ(g.height, 280);
  // The window manager hands over the focus in its own time, hence the wait.
  EXPECT_TRUE(wf::test::wait_until([&] { return wf::test::x_active_window() == id; }));
  w->destroy();
  ASSERT_TRUE(ready(result));
  EXPECT_FALSE(result.get());
}

// Goes through each way to answer. The first word of a case picks the route: "key Return" presses
// a real key through the X server, "click use" clicks the element with the id "use" in the page.
TEST_F(CardWindows, PopupOutcomes) {
  struct Case {
    const char* how;
    bool accepted;
  } cases[] = {{"key Return", true},
               {"key Escape", false},
               {"click use", true},
               {"click keep", false},
               {"click close", false}};
  // The baseline count holds for all rounds because each one ends by waiting until its window is
  // gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto result =
        std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh cat", "the cat"); });
    auto w = new_window();
    ASSERT_TRUE(w);
    const std::string how = c.how;
    if (how.rfind("key ", 0) == 0) {
      const unsigned long id = wf::platform::linux_os::x11_id(*w);
      // xdotool sends the key to whichever window has the focus, so the popup must be active
      // first.
      ASSERT_TRUE(wf::test::wait_until([&] { return wf::test::x_active_window() == id; }));
      wf::test::sh("xdotool key " + how.substr(4));
    } else {
      eval(*w, "document.getElementById('" + how.substr(6) + "').click();");
    }
    ASSERT_TRUE(ready(result));
    EXPECT_EQ(result.get(), c.accepted);
    EXPECT_TRUE(gone(w));
  }
}

TEST_F(CardWindows, PopupGivesTheFocusBackBeforeThePaste) {
  // The application that held the selection.
  auto target = wf::test::open_page("<!doctype html><title>target</title><textarea autofocus></textarea>", {},
                                    300, 200, "target");
  const unsigned long target_id = wf::platform::linux_os::x11_id(*target);
  ASSERT_TRUE(wf::test::wait_until([&] { return wf::test::x_active_window() == target_id; }));
  // Taken again, since the target window now counts among the open ones.
  before = wf::test::gtk_toolkit()->windows().size();
  // Accepting and refusing must both return the focus.
  for (const char* key : {"Return", "Escape"}) {
    SCOPED_TRACE(key);
    auto result =
        std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh cat", "the cat"); });
    auto w = new_window();
    ASSERT_TRUE(w);
    const unsigned long id = wf::platform::linux_os::x11_id(*w);
    ASSERT_TRUE(wf::test::wait_until([&] { return wf::test::x_active_window() == id; }));
    wf::test::sh(std::string("xdotool key ") + key);
    ASSERT_TRUE(ready(result));
    result.get();
    // The caller pastes 0.05 s after the answer: by then the target must be active again.
    std::this_thread::sleep_for(50ms);
    // Checked once without polling: the paste would not wait for a late focus change either.
    EXPECT_EQ(wf::test::x_active_window(), target_id);
  }
  wf::card_frame::destroy_quietly(target);
}

// The popups form a stack: the target has the focus, then the first popup, then the second.
// Answering the front one must activate the one beneath it, down to the target.
TEST_F(CardWindows, TwoPopupsHandTheFocusBackInTurn) {
  auto target = wf::test::open_page("<!doctype html><title>target</title><textarea autofocus></textarea>", {},
                                    300, 200, "target");
  const unsigned long target_id = wf::platform::linux_os::x11_id(*target);
  ASSERT_TRUE(wf::test::wait_until([&] { return wf::test::x_active_window() == target_id; }));
  before = wf::test::gtk_toolkit()->windows().size();
  auto first = std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh", "the"); });
  auto a = new_window(1);
  ASSERT_TRUE(a);
  const unsigned long a_id = wf::platform::linux_os::x11_id(*a);
  ASSERT_TRUE(wf::test::wait_until([&] { return wf::test::x_active_window() == a_id; }));
  auto second =
      std::async(std::launch::async, [] { return wf::popup::show_confirmation("recieve", "receive"); });
  // The first popup is still open, so two windows above the baseline are needed for the last one
  // to be the second popup.
  auto b = new_window(2);
  ASSERT_TRUE(b);
  const unsigned long b_id = wf::platform::linux_os::x11_id(*b);
  ASSERT_TRUE(wf::test::wait_until([&] { return wf::test::x_active_window() == b_id; }));
  // Both open at the same place, the later one in front.
  auto ga = wf::test::x_geometry(a_id), gb = wf::test::x_geometry(b_id);
  EXPECT_EQ(ga.x, gb.x);
  EXPECT_EQ(ga.y, gb.y);

  // The key reaches the second popup only. The first must stay open, gain the focus and then take
  // its own, different answer.
  wf::test::sh("xdotool key Escape");
  ASSERT_TRUE(ready(second));
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(wf::test::wait_until([&] { return wf::test::x_active_window() == a_id; }));
  wf::test::sh("xdotool key Return");
  ASSERT_TRUE(ready(first));
  EXPECT_TRUE(first.get());
  std::this_thread::sleep_for(50ms);
  // Here the short pause replaces polling, as a paste would follow the last answer at once.
  EXPECT_EQ(wf::test::x_active_window(), target_id);
  wf::card_frame::destroy_quietly(target);
}

TEST_F(CardWindows, PopupDragMovesTheWindow) {
  auto result =
      std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh cat", "the cat"); });
  auto w = new_window();
  ASSERT_TRUE(w);
  const unsigned long id = wf::platform::linux_os::x11_id(*w);
  auto g0 = wf::test::x_geometry(id);
  // Mouse events made in the page, so the real pointer is not involved. Pressing starts on the
  // title, while moves and release go to the document. Two frames pass after the first move so
  // that it can take effect by itself; the last move and the release come back to back, so the
  // final position must not be lost.
  eval(*w, R"JS(
    const fire = (el, type, x, y) => el.dispatchEvent(new MouseEvent(type, {
        bubbles: true, screenX: x, screenY: y, clientX: x, clientY: y }));
    fire(document.querySelector(".title"), "mousedown", 500, 50);
    fire(document, "mousemove", 480, 60);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    fire(document, "mousemove", 470, 70);
    fire(document, "mouseup", 470, 70);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));)JS");
  // The pointer went from (500, 50) to (470, 70), so the window must end 30 to the left and 20
  // down. The step by way of (480, 60) must not be added on top.
  EXPECT_TRUE(wf::test::wait_until([&] {
    auto g = wf::test::x_geometry(id);
    return g.x == g0.x - 30 && g.y == g0.y + 20;
  }));
  // The buttons must still work after a drag.
  eval(*w, "document.getElementById('keep').click();");
  ASSERT_TRUE(ready(result));
  EXPECT_FALSE(result.get());
}

// Searches arrays and object values to any depth for a string equal to the wanted one as a whole,
// not just containing it. The test thus does not depend on where the request body holds the text.
bool holds_string(const json& j, const std::string& want) {
  if (j.is_string()) return j.get<std::string>() == want;
  if (j.is_structured())
    for (const auto& v : j)
      if (holds_string(v, want)) return true;
  return false;
}

// The text mixes characters with a meaning in HTML, JSON and script strings, including a closing
// script tag. It passes through the page and the request, and must come out exactly as it went in.
TEST_F(CardWindows, HearItSpeaksTheCorrectedTextUnchanged) {
  fake.sign_in();
  const std::string corrected =
      "Tom & Jerry's \"quote\" <b>x</b> back\\slash `tick` ${a} </script><script>bad()</script>";
  // Captured by reference, which holds because the string is declared before the future and so
  // outlives the call.
  auto result = std::async(std::launch::async,
                           [&] { return wf::popup::show_confirmation("Tom and Jerry", corrected); });
  auto w = new_window();
  ASSERT_TRUE(w);
  eval(*w, "document.getElementById('speak').click();");
  // The request is sent from another thread; its body can be read only once it has arrived.
  ASSERT_TRUE(fake.wait_for(wf::test::Endpoint::VoiceSpeak, 1));
  auto body = json::parse(fake.last(wf::test::Endpoint::VoiceSpeak).body);
  EXPECT_TRUE(holds_string(body, "Say exactly this, naturally: " + corrected)) << body.dump();
  // The popup stays usable while the speech runs on a thread of its own.
  eval(*w, "document.getElementById('use').click();");
  ASSERT_TRUE(ready(result));
  EXPECT_TRUE(result.get());
}

// The web processes among this process's descendants.
// The web processes among this process's descendants (with the card-window process in between when
// the card windows live there).
std::vector<int> web_processes() {
  // The walk starts at this process and adds children to the same list it runs through, so it
  // reaches grandchildren too. It uses an index because push_back may move the elements and break
  // iterators.
  std::vector<int> all{getpid()}, web;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::error_code ec;
    // Linux lists children under the thread that started them, so each thread's folder is read.
    // With the error code, a process that has already ended yields an empty listing and no
    // exception.
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(all[i]) + "/task", ec)) {
      std::ifstream in(t.path() / "children");
      for (int c; in >> c;) {
        all.push_back(c);
        std::ifstream comm("/proc/" + std::to_string(c) + "/comm");
        std::string name;
        // The kernel keeps 15 characters of a process name, which cuts off the final "s" of
        // WebKitWebProcess.
        if (std::getline(comm, name) && name.starts_with("WebKitWebProces")) web.push_back(c);
      }
    }
  }
  return web;
}

TEST_F(CardWindows, ACrashedPageClosesItsWindow) {
  auto result = std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh", "the"); });
  auto w = new_window();
  ASSERT_TRUE(w);
  auto pids = web_processes();
  ASSERT_FALSE(pids.empty());
  // All of them are killed, as the list does not tell which one draws the popup.
  for (int pid : pids) kill(pid, SIGKILL);
  ASSERT_TRUE(ready(result));
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(gone(w));
  // The next window gets a working page again.
  auto next = std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh", "the"); });
  auto w2 = new_window();
  ASSERT_TRUE(w2);
  eval(*w2, "document.getElementById('use').click();");
  ASSERT_TRUE(ready(next));
  EXPECT_TRUE(next.get());
}

// ---- settings ----

TEST_F(CardWindows, SettingsBridgeWorksFromThePage) {
  const auto store = wf::app_state::store();
  // Both start at the opposite of what the clicks below choose, so each click makes a change that
  // can be seen.
  store->set_correction_mode("confirm");
  store->set_voice_auto_fix(true);
  // Atomic because the hook may run on a different thread from the one reading the count.
  std::atomic<int> hook_calls{0};
  store->set_on_hotkeys_changed([&] { ++hook_calls; });

  wf::settings_window::open_settings();
  wf::settings_window::open_settings();  // ignored: one is opening
  auto w = new_window();
  ASSERT_TRUE(w);
  // new_window() is content with one or more, so a wrongly opened second window gets time to
  // appear before the exact count is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wf::test::gtk_toolkit()->windows().size(), before + 1);

  // No session: the usage box says so.
  EXPECT_TRUE(eval_until(*w, "document.getElementById('usage').textContent === 'Not signed in.'"));

  eval(*w, "document.querySelector('.radio-row[data-mode=auto]').click();");
  EXPECT_TRUE(wf::test::wait_until([&] { return store->correction_mode() == "auto"; }));

  eval(*w, "document.getElementById('voice-switch').click();");
  EXPECT_TRUE(eval_until(*w, "!document.getElementById('voice-switch').classList.contains('on')"));
  // Read without waiting: the switch in the page may only turn off once the store holds the new
  // value.
  EXPECT_FALSE(store->voice_auto_fix());

  eval(*w, "document.querySelector('button.change[data-setting=hotkey_check]').click();");
  // The click starts the reading of a shortcut, and the queued entry then answers it.
  keyboard->push("ctrl+alt+k");
  EXPECT_TRUE(eval_until(
      *w, "document.querySelector('.chip[data-setting=hotkey_check]').textContent === 'ctrl+alt+k'"));
  EXPECT_EQ(store->hotkey_check(), "ctrl+alt+k");
  // One changed shortcut, one call of the hook.
  EXPECT_EQ(hook_calls, 1);

  // A failed read shows the unchanged value again.
  eval(*w, "document.querySelector('button.change[data-setting=hotkey_voice]').click();");
  const std::string voice_value = store->hotkey_voice();
  // This entry makes the read fail. The chip must return to the stored value and the hook count
  // must stay at 1, as nothing changed.
  keyboard->push("!no keyboard");
  // script_string() turns the value into a script literal, so it can be put into the expression
  // whatever characters it has.
  EXPECT_TRUE(eval_until(*w, "document.querySelector('.chip[data-setting=hotkey_voice]').textContent === " +
                                 wf::card_frame::script_string(voice_value)));
  EXPECT_EQ(hook_calls, 1);

  eval(*w, "document.getElementById('upgrade').click();");
  EXPECT_TRUE(wf::test::wait_until([&] {
    // The address is added on another thread. The size is tested first, so the element is not read
    // while the list is empty.
    std::lock_guard lock(desktop->m);
    return desktop->urls.size() == 1 && desktop->urls[0].ends_with("/dashboard.html");
  }));

  eval(*w, "document.getElementById('done').click();");
  EXPECT_TRUE(gone(w));
  // Closed: the next request opens a fresh page with the current settings.
  EXPECT_TRUE(wf::test::wait_until([&] {
    // Asked again on each poll, because a request made while the old window is still being wound
    // up can be ignored. Repeating it does no harm, since one that is already opening is not
    // doubled.
    wf::settings_window::open_settings();
    return wf::test::gtk_toolkit()->windows().size() == before + 1;
  }));
  auto again = new_window();
  ASSERT_TRUE(again);
  // The row chosen in the first window, not the "confirm" set at the start, so the page was built
  // from the store.
  EXPECT_EQ(eval(*again, "return document.querySelector('.radio-row.selected').dataset.mode;"), "auto");
  eval(*again, "document.getElementById('close').click();");
  EXPECT_TRUE(gone(again));
}

TEST_F(CardWindows, AWindowDestroyedByAnotherClientCountsAsClosed) {
  wf::settings_window::open_settings();
  auto w = new_window();
  ASSERT_TRUE(w);
  // Destroys the X window from outside, without going through the toolkit or the page. The toolkit
  // must notice by itself and drop the window from its list.
  wf::test::sh("xdotool windowclose " + std::to_string(wf::platform::linux_os::x11_id(*w)));
  EXPECT_TRUE(gone(w));
  // The process lives on, and the next request opens a new window.
  EXPECT_TRUE(wf::test::wait_until([&] {
    wf::settings_window::open_settings();
    return wf::test::gtk_toolkit()->windows().size() == before + 1;
  }));
  auto again = new_window();
  ASSERT_TRUE(again);
  again->destroy();
  EXPECT_TRUE(gone(again));

  // The same for a popup, where a caller is waiting: the call must return false and not hang.
  auto result = std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh", "the"); });
  auto p = new_window();
  ASSERT_TRUE(p);
  wf::test::sh("xdotool windowclose " + std::to_string(wf::platform::linux_os::x11_id(*p)));
  ASSERT_TRUE(ready(result));
  EXPECT_FALSE(result.get());
}

TEST_F(CardWindows, SettingsUsageLineAfterSignIn) {
  fake.sign_in();
  // The row carries today's day, and its 1234 tokens must be shown with a thousands separator.
  fake.set_usage_rows(json::array({{{"plan", "free"}, {"tokens_used", 1234}, {"day", today()}}}));
  wf::settings_window::open_settings();
  auto w = new_window();
  ASSERT_TRUE(w);
  EXPECT_TRUE(eval_until(*w, "document.getElementById('usage').textContent.includes('1,234')"));
  w->destroy();
  EXPECT_TRUE(gone(w));
}

}  // namespace

// ---- the card-window process (run with WF_TEST_CARD_HOST) ----

class CardProcess : public CardWindows {
 protected:
  void SetUp() override {
    // The cast gives null when the windows live in this process; the test is then skipped before
    // the base fixture sets anything up.
    host = std::dynamic_pointer_cast<wf::platform::linux_os::CardProcessToolkit>(wf::test::gtk_toolkit());
    if (!host) GTEST_SKIP() << "card windows run in this process (set WF_TEST_CARD_HOST)";
    CardWindows::SetUp();
    // Earlier tests' card process has gone after its linger time.
    ASSERT_TRUE(wf::test::wait_until([&] { return host->card_process_pid() == 0; }, 15s));
  }
  static bool process_gone(int pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. The limit of 15 s has to
    // be longer than the linger time.
    return wf::test::wait_until([pid] { return kill(pid, 0) != 0; }, 15s);
  }
  // Opens a popup and accepts it from its page; true when the caller got the acceptance.
  bool popup_round_trip() {
    // Taken on every call, so the helper can be used several times in one test.
    before = wf::test::gtk_toolkit()->windows().size();
    auto result = std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh", "the"); });
    auto w = new_window();
    if (!w) return false;
    eval(*w, "document.getElementById('use').click();");
    // The order counts: get() is reached only when the result is there, and the window must be
    // gone before the next round.
    return ready(result) && result.get() && gone(w);
  }
  std::shared_ptr<wf::platform::linux_os::CardProcessToolkit> host;
};

TEST_F(CardProcess, StartsForACardWindowEndsAfterItsLingerAndStartsAgain) {
  ASSERT_TRUE(popup_round_trip());
  // Read straight after the popup closed, while the process is still lingering.
  const int first = host->card_process_pid();
  ASSERT_NE(first, 0);
  // No card window: the process ends, and its web processes with it.
  EXPECT_TRUE(process_gone(first));
  EXPECT_EQ(host->card_process_pid(), 0);
  EXPECT_TRUE(wf::test::wait_until([] { return web_processes().empty(); }, 10s));
  ASSERT_TRUE(popup_round_trip());
  // A different number shows that a new process was started, not the old one kept.
  EXPECT_NE(host->card_process_pid(), first);
}

TEST_F(CardProcess, PrepareStartsItAndAnUnusedOneEndsAfterItsLinger) {
  // Starts the process ahead of need, with no window open. It must be running when the call
  // returns; its web process may follow a little later.
  wf::popup::prepare();
  const int pid = host->card_process_pid();
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(wf::test::wait_until([] { return !web_processes().empty(); }, 10s));
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(CardProcess, AnEndedCardProcessClosesItsWindowsAndTheNextOneStartsAfresh) {
  auto result = std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh", "the"); });
  auto w = new_window();
  ASSERT_TRUE(w);
  // Records which thread runs the closing handler, for the check further down.
  std::promise<std::thread::id> closed_on;
  w->on_closed([&] { closed_on.set_value(std::this_thread::get_id()); });
  const int pid = host->card_process_pid();
  ASSERT_NE(pid, 0);
  // SIGKILL leaves the process no chance to report anything, so this side must detect the loss
  // itself.
  kill(pid, SIGKILL);
  ASSERT_TRUE(ready(result));
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(gone(w));
  EXPECT_TRUE(w->lost());  // not closed by anyone: the popup tells the command it was lost
  // The popup's own call says so, rather than a kept original.
  auto lost = std::async(std::launch::async,
                         [] { return wf::popup::choose_correction(wf::word_diff::diffed("teh", "the")); });
  auto again = new_window();
  ASSERT_TRUE(again);
  const int second = host->card_process_pid();
  ASSERT_NE(second, 0);
  kill(second, SIGKILL);
  // Given 15 s in place of the usual 10.
  ASSERT_EQ(lost.wait_for(15s), std::future_status::ready);
  EXPECT_THROW(lost.get(), wf::popup::PopupFailed);
  auto closed = closed_on.get_future();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  // The handler must not have run on the test's thread.
  EXPECT_NE(closed.get(), std::this_thread::get_id());
  // A script for a lost window must fail with an error and not wait for an answer that cannot
  // come.
  EXPECT_THROW(w->run_script("1"), wf::platform::WindowError);
  // After two killed processes, a third must start and work normally.
  ASSERT_TRUE(popup_round_trip());
}
