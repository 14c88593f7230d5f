// SPDX-License-Identifier: GPL-3.0-or-later
// The tray menu with a recording tray: its items and rules, each action, the icon image, quitting
// through the dispatcher and the sign-out road.
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "account/auth.h"
#include "platform/services.h"
#include "shell/process_exit.h"
#include "shell/update_loop.h"
#include "storage/app_state.h"
#include "support/capture.h"
#include "support/fake_backend.h"
#include "support/fake_toolkit.h"
#include "support/temp_dir.h"
#include "windows/webview_dispatch.h"

using namespace std::chrono_literals;
using wf::platform::Image;
using wf::platform::MenuItem;
using wf::platform::services;
using wf::test::OutputCapture;

namespace {

// Keeps what create_icon was given, so that a test can read the menu and run its actions on the
// thread of its choice, with no desktop present.
class RecordingIcon : public wf::platform::TrayIcon {
 public:
  std::string name, title;
  Image image;
  std::vector<MenuItem> menu;
  // Atomic because a menu action can run on another thread than the one that reads the flag, as in
  // the sign-out test.
  std::atomic<bool> stopped{false};
  void run_detached() override {}
  void stop() override { stopped = true; }
  void notify(const std::string&, const std::string&) override {}
};

class RecordingTray : public wf::platform::Tray {
 public:
  // The newest icon, null until create_icon has run: build() has to come before choose() or any
  // other use of it.
  std::shared_ptr<RecordingIcon> last;
  std::string loaded_path;
  bool fail_load = false;
  std::shared_ptr<wf::platform::TrayIcon> create_icon(const std::string& name, const Image& image,
                                                      const std::string& title,
                                                      std::vector<MenuItem> menu) override {
    last = std::make_shared<RecordingIcon>();
    last->name = name;
    last->title = title;
    last->image = image;
    last->menu = std::move(menu);
    return last;
  }
  // Notes the path before it can throw, so a failed load leaves its path behind too. The picture
  // is 16 wide and the placeholder 64, which lets a test tell by the width which of the two was
  // used.
  Image load_image(const std::filesystem::path& path) override {
    loaded_path = path;
    if (fail_load) throw wf::platform::ImageError("No such file or directory");
    return Image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 1)};
  }
  Image placeholder_icon() override { return Image{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 2)}; }
};

class RecordingDesktop : public wf::platform::Desktop {
 public:
  std::vector<std::string> opened;
  bool no_browser = false;
  // Has three outcomes for the menu to tell apart: false for a refused address, an exception when
  // no browser starts, true once opened. The address is judged first, so a file: address gives
  // false even with no_browser set, and neither failure adds to opened.
  bool open_url(const std::string& url) override {
    if (!url.starts_with("https://")) return false;
    if (no_browser) throw wf::platform::BrowserError("no handler for https");
    opened.push_back(url);
    return true;
  }
  void show_info_message(const std::string&, const std::string&) override {}
};

// Polls for about five seconds at most (500 rounds of 10 ms) and returns the flag's final value,
// so a hang becomes a failed expectation.
bool wait_until_true(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}

// Thrown by the end-process hook in place of ending the process. It has to be caught on the thread
// that ran the action, since an exception that leaves a std::thread's function terminates the
// whole test program.
struct ProcessEnded {
  int status;
};

class TrayMenuTest : public ::testing::Test {
 protected:
  // The services are copied before the fakes go in, so that TearDown can put the real ones back.
  // The fixture's members are built before this runs, so APPDATA already points to the temporary
  // folder when the store is made.
  void SetUp() override {
    saved_ = services();
    services().tray = tray_;
    services().toolkit = toolkit_;
    services().desktop = desktop_;
    backend_.install();
    wf::app_state::use_store(wf::app_state::make_store());
    wf::update_loop::_set_update_state({});
    wf::process_exit::set_end_process_hook([](int status) { throw ProcessEnded{status}; });
  }
  // The hook and the update state are process-wide and would otherwise leak into the next test of
  // the same process.
  void TearDown() override {
    wf::process_exit::set_end_process_hook(nullptr);
    wf::update_loop::_set_update_state({});
    services() = saved_;
  }
  // The process-wide dispatcher runs once per process; only quitting stops it (that test comes
  // last, and ctest runs each test in a process of its own).
  static std::atomic<bool>& dispatcher_returned() {
    // Static rather than a fixture member, because the detached dispatcher thread may set it after
    // the fixture is gone.
    static std::atomic<bool> returned{false};
    return returned;
  }
  static void start_dispatcher() {
    static std::once_flag once;
    std::call_once(once, [] {
      // Detached because the dispatcher returns only on quitting: a join in a test that never
      // quits would wait for ever.
      std::thread([] {
        wf::webview_dispatch::dispatcher_entry();
        dispatcher_returned() = true;
      }).detach();
    });
  }
  // Gives a reference into the recorded icon, not a copy. Labels and rules are functions, so a
  // test can build once, change the state and ask the same items again.
  std::vector<MenuItem>& build() {
    wf::tray_menu::build_tray_icon();
    return tray_->last->menu;
  }
  // Evaluates the rules at the moment of the call. An item with no visible rule counts as shown,
  // and a separator becomes "-".
  static std::vector<std::string> shown_labels(const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& m : menu) {
      if (m.separator)
        out.push_back("-");
      else if (!m.visible || m.visible())
        out.push_back(m.label());
    }
    return out;
  }
  // Runs the first item whose label matches exactly, on the calling thread. Visibility isn't
  // looked at, so a hidden item can be chosen too.
  void choose(std::vector<MenuItem>& menu, const std::string& label) {
    for (auto& m : menu)
      if (!m.separator && m.label() == label) {
        // A fatal assertion returns from choose() alone; the calling test carries on after it.
        ASSERT_TRUE(m.action) << label;
        m.action(*tray_->last, m);
        return;
      }
    FAIL() << "no item " << label;
  }

  // Must stay above env_, whose initialiser reads this folder's path. Destruction runs in reverse,
  // so env_ also goes before the folder.
  wf::test::TempDir appdata_;
  wf::test::ScopedEnv env_{"APPDATA", appdata_.str().c_str()};
  wf::test::FakeBackend backend_;
  std::shared_ptr<RecordingTray> tray_ = std::make_shared<RecordingTray>();
  std::shared_ptr<wf::test::FakeToolkit> toolkit_ = std::make_shared<wf::test::FakeToolkit>();
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
  wf::platform::Services saved_;
};

// Twelve items are built but ten are shown: the default item 0 is hidden, and so is item 3, the
// update item, while no update is known.
TEST_F(TrayMenuTest, MenuItemsInOrderWithTheirFlags) {
  auto& menu = build();
  EXPECT_EQ(tray_->last->name, "Wrenfold");
  EXPECT_EQ(tray_->last->title, "Wrenfold");
  ASSERT_EQ(menu.size(), 12u);
  EXPECT_EQ(menu[0].label(), "Open settings");
  EXPECT_TRUE(menu[0].is_default);
  EXPECT_FALSE(menu[0].visible());
  EXPECT_FALSE(menu[1].enabled);
  EXPECT_FALSE(menu[1].action);
  EXPECT_TRUE(menu[5].radio && menu[6].radio);
  EXPECT_FALSE(menu[8].radio);
  // Tests that a checked rule is present, not what it returns.
  EXPECT_TRUE(menu[8].checked);
  for (std::size_t i : {4u, 7u, 9u}) EXPECT_TRUE(menu[i].separator) << i;
  // Item 1 is left out because it is a plain label, disabled and without an action.
  for (std::size_t i = 0; i < menu.size(); ++i)
    if (!menu[i].separator && i != 1) {
      EXPECT_TRUE(menu[i].action) << i;
    }
  EXPECT_EQ(shown_labels(menu),
            (std::vector<std::string>{"Signed in as unknown", "Sign out", "-", "Auto-replace (silent)",
                                      "Confirm before replacing", "-", "Voice: offer to auto-fix", "-",
                                      "Settings...", "Quit"}));
}

TEST_F(TrayMenuTest, RulesReadTheCurrentStateEachTime) {
  auto& menu = build();
  EXPECT_EQ(menu[1].label(), "Signed in as unknown");
  backend_.sign_in();
  EXPECT_EQ(menu[1].label(), std::string("Signed in as ") + wf::test::FakeBackend::kEmail);

  // The menu was built before any update was known, so item 3 can appear now only if its rule
  // reads the state afresh.
  EXPECT_FALSE(menu[3].visible());
  wf::update_loop::_set_update_state({true, "https://example.org/Wrenfold-1.5.0.exe", "1.5.0"});
  EXPECT_TRUE(menu[3].visible());
  EXPECT_EQ(menu[3].label(), "Update available (v1.5.0)");
  menu[3].action(*tray_->last, menu[3]);
  EXPECT_EQ(desktop_->opened, (std::vector<std::string>{"https://example.org/Wrenfold-1.5.0.exe"}));

  EXPECT_FALSE(menu[5].checked());
  EXPECT_TRUE(menu[6].checked());
  wf::app_state::store()->set_correction_mode("auto");
  EXPECT_TRUE(menu[5].checked());
  EXPECT_FALSE(menu[6].checked());
}

TEST_F(TrayMenuTest, UpdateAddressThatCannotBeOpenedIsLoggedByItsReason) {
  struct Case {
    std::string url;
    bool no_browser;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"file:///etc/passwd", false,
       "[Wrenfold] Not opening the update address: it is not an http or https address.\n"},
      {"https://example.org/Wrenfold-1.5.0.exe", true,
       "[Wrenfold] Could not open the update address: no browser could be started (no handler for https).\n"},
  };
  auto& menu = build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    desktop_->no_browser = c.no_browser;
    wf::update_loop::_set_update_state({true, c.url, "1.5.0"});
    // A new capture for each case, so the text compared is that case's single line.
    wf::test::OutputCapture out;
    menu[3].action(*tray_->last, menu[3]);
    EXPECT_EQ(out.text(), c.line);
  }
  EXPECT_TRUE(desktop_->opened.empty());
}

TEST_F(TrayMenuTest, UpdateItemWithoutAddressDoesNothing) {
  auto& menu = build();
  // The update counts as available but its address is empty, which is a different case from a
  // refused address.
  wf::update_loop::_set_update_state({true, "", "1.5.0"});
  menu[3].action(*tray_->last, menu[3]);
  EXPECT_TRUE(desktop_->opened.empty());
}

// The voice choice is a toggle that starts on: the first choice logs OFF, the second ON. Reading
// the settings file afterwards shows that the choices reached the disk and not just the store in
// memory.
TEST_F(TrayMenuTest, ModeAndVoiceChoicesAreSavedAndLogged) {
  auto& menu = build();
  OutputCapture out;
  choose(menu, "Confirm before replacing");  // already set: saved and logged all the same
  choose(menu, "Auto-replace (silent)");
  choose(menu, "Voice: offer to auto-fix");
  choose(menu, "Voice: offer to auto-fix");
  EXPECT_EQ(out.text(),
            "[Penmoor] Mode set to: confirm\n[Penmoor] Mode set to: auto\n"
            "[Penmoor] Voice auto-fix offer: OFF\n[Penmoor] Voice auto-fix offer: ON\n");
  EXPECT_TRUE(menu[8].checked());
  auto saved = wf::test::read_file(wf::app_state::store()->settings_path());
  EXPECT_NE(saved.find("\"correction_mode\": \"auto\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"voice_auto_fix\": true"), std::string::npos) << saved;
}

TEST_F(TrayMenuTest, IconImageFromTheResourceFolderOrThePlaceholder) {
  build();
  EXPECT_TRUE(tray_->loaded_path.ends_with("assets/icon.ico")) << tray_->loaded_path;
  EXPECT_EQ(tray_->last->image.width, 16);
  // The first build has loaded the icon normally; from here the load throws, and the exception's
  // text must turn up in the brackets of the log line.
  tray_->fail_load = true;
  OutputCapture out;
  Image img = wf::tray_menu::_make_tray_icon_image();
  EXPECT_EQ(img.width, 64);
  EXPECT_EQ(
      out.text(),
      "[Wrenfold] Could not load assets/icon.ico (No such file or directory) \u2014 using placeholder.\n");
}

// Three threads take part: the tray's thread runs "Sign out" and blocks, the dispatcher serves the
// windows, and the test's thread plays the user who closes the sign-in window.
TEST_F(TrayMenuTest, CancelledSignInAfterSignOutEndsTheProcessWithStatusZero) {
  backend_.sign_in();
  auto& menu = build();
  start_dispatcher();
  OutputCapture out;
  // Stays -1 until the hook has been called, which makes "not ended yet" distinct from status 0.
  std::atomic<int> status{-1};
  std::thread tray_thread([&] {
    try {
      choose(menu, "Sign out");
    } catch (const ProcessEnded& e) {
      status = e.status;
    }
  });
  auto window = toolkit_->wait_for_window("Wrenfold \u2014 Sign in");
  if (!window) {
    // The thread may be blocked for good, so it can't be joined, and destroying a std::thread that
    // is still joinable would terminate the program.
    tray_thread.detach();
    FAIL() << "no sign-in window";
  }
  // The session file must be gone while the sign-in window is still open, not just after the
  // sign-in ends.
  EXPECT_FALSE(std::filesystem::exists(wf::auth::session_path()));
  EXPECT_EQ(status.load(), -1);  // the tray's thread waits while the window is open
  window->close_by_other_means();
  tray_thread.join();
  EXPECT_EQ(status.load(), 0);
  EXPECT_EQ(out.text(), "[Wrenfold] Signed out.\n[Wrenfold] Sign-in cancelled \u2014 exiting.\n");
  EXPECT_FALSE(tray_->last->stopped);  // no clean-up on the way out
}

TEST_F(TrayMenuTest, QuitStopsTheIconAndDestroysEveryWindowOnTheDispatcher) {
  auto& menu = build();
  auto desc = [](std::string title) {
    wf::platform::WindowSpec s;
    s.title = std::move(title);
    s.width = s.height = 10;
    return s;
  };
  toolkit_->create_window(desc("keepalive"), {});
  toolkit_->create_window(desc("card"), {});
  auto broken = toolkit_->create_window(desc("broken"), {});
  start_dispatcher();
  // Closed ahead of time so that one destroy fails; the other windows must be destroyed and the
  // dispatcher must return all the same.
  std::dynamic_pointer_cast<wf::test::FakeWindow>(broken)->close_by_other_means();  // destroy will throw
  choose(menu, "Quit");
  EXPECT_TRUE(tray_->last->stopped);
  // Wait for the dispatcher to return before looking at the windows, as the destroying happens on
  // its thread.
  EXPECT_TRUE(wait_until_true(dispatcher_returned()));
  EXPECT_TRUE(toolkit_->open_windows().empty());
  for (auto& w : toolkit_->created()) {
    auto calls = w->calls();
    bool destroyed_on_dispatcher = false;
    // A destroy from another thread than the test's is taken as the dispatcher's. The broken
    // window is excused below because its destroy throws.
    for (auto& c : calls)
      destroyed_on_dispatcher |= c.op == "destroy" && c.thread != std::this_thread::get_id();
    if (w->desc().title != "broken") {
      EXPECT_TRUE(destroyed_on_dispatcher) << w->desc().title;
    }
  }
}

}  // namespace
