// SPDX-License-Identifier: GPL-3.0-or-later
// The start-up sequence with fakes: the sign-in gate, the fixed order of its steps and log lines,
// and what the user is told when the session check or a hotkey fails.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/auth.h"
#include "correction/correction_command.h"
#include "platform/services.h"
#include "shell/hotkeys.h"
#include "shell/main.h"
#include "shell/process_exit.h"
#include "storage/app_state.h"
#include "storage/config.h"
#include "support/capture.h"
#include "support/fake_backend.h"
#include "support/fake_toolkit.h"
#include "support/temp_dir.h"
#include "windows/webview_dispatch.h"

using namespace std::chrono_literals;
using wf::platform::services;
using wf::test::OutputCapture;

namespace {

// Everything the sequence does, in order.
struct Journal {
  // Guards events, because the sequence writes from its own thread while the test thread may read.
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so callers can walk it while other threads go on adding.
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return events;
  }
};

class JournalKeyboard : public wf::platform::Keyboard {
 public:
  explicit JournalKeyboard(Journal& j) : j_(j) {}
  std::string refuse;  // a combination that add_hotkey rejects
  void add_hotkey(const std::string& c, std::function<void()>) override {
    // Sampled at the moment of registration. The tests expect "(hook set)", which pins that the
    // store's change callback is installed before the first hotkey is added.
    bool hook = static_cast<bool>(wf::app_state::store()->on_hotkeys_changed());
    j_.add("add_hotkey " + c + (hook ? " (hook set)" : " (no hook)"));
    // The attempt is already in the journal when this throws, so a refused combination still takes
    // up an entry.
    if (c == refuse)
      throw wf::platform::KeyboardError("The key combination \"" + c +
                                        "\" is already taken by another program; choose another one.");
  }
  // Behaves as if no combination were ever registered, and leaves no trace in the journal.
  void remove_hotkey(const std::string& c) override { throw wf::platform::HotkeyLookupError(c); }
  void release_key(const std::string&) override {}
  void send(const std::string&) override {}
  std::string read_combination() override { return ""; }

 private:
  Journal& j_;
};

class JournalIcon : public wf::platform::TrayIcon {
 public:
  explicit JournalIcon(Journal& j) : j_(j) {}
  void run_detached() override {
    // Compares the published icon with this object, so the suffix appears if icon_ref was filled
    // with this very icon before it was run.
    j_.add(std::string("icon run") +
           (wf::correction::icon_ref().get().get() == this ? " (in icon_ref)" : ""));
  }
  void stop() override { j_.add("icon stop"); }
  void notify(const std::string& message, const std::string& title) override {
    j_.add("notify " + title + ": " + message);
  }

 private:
  Journal& j_;
};

class JournalTray : public wf::platform::Tray {
 public:
  explicit JournalTray(Journal& j) : j_(j) {}
  bool fail = false;
  std::shared_ptr<wf::platform::TrayIcon> create_icon(const std::string&, const wf::platform::Image&,
                                                      const std::string&,
                                                      std::vector<wf::platform::MenuItem>) override {
    j_.add("create icon");
    // Thrown after the journal entry and as a plain runtime_error, not a keyboard error, so it
    // stands for a failure the sequence has no milder answer to.
    if (fail) throw std::runtime_error("no tray");
    return std::make_shared<JournalIcon>(j_);
  }
  wf::platform::Image load_image(const std::filesystem::path&) override { return {1, 1, {0, 0, 0, 0}}; }
  wf::platform::Image placeholder_icon() override { return {1, 1, {0, 0, 0, 0}}; }

 private:
  Journal& j_;
};

class JournalDesktop : public wf::platform::Desktop {
 public:
  explicit JournalDesktop(Journal& j) : j_(j) {}
  bool open_url(const std::string&) override { return false; }
  void show_info_message(const std::string& text, const std::string& caption) override {
    j_.add("message box " + caption + ": " + text);
  }

 private:
  Journal& j_;
};

// Thrown by the end-process hook in place of a real exit. It does not derive from std::exception,
// so a handler for that type on the way up does not swallow it, and it reaches run_sequence() with
// the status.
struct ProcessEnded {
  int status;
};

// The update loop that a completed sequence starts outlives its test. Its first long sleep parks
// the thread for good, so it never reads the services or the configuration that later tests
// replace; the fixture waits for that before it tears anything down.
class ParkingClock : public wf::platform::SystemClock {
 public:
  void sleep(double seconds) override {
    // Pauses under an hour are really slept; one of 3600 seconds or more never returns.
    if (seconds < 3600) {
      SystemClock::sleep(seconds);
      return;
    }
    // Counted before the endless loop, since the rising count is what TearDown waits for.
    parked_.fetch_add(1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  int parked() const { return parked_.load(); }

 private:
  std::atomic<int> parked_{0};
};

// One static clock serves all the tests, because threads parked by earlier ones are still inside
// its sleep(). Its count therefore keeps growing over the run and has meaning only against
// parked_before_.
ParkingClock& parking_clock() {
  static ParkingClock clock;
  return clock;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before any service is replaced, so that TearDown can put the whole set back.
    saved_ = services();
    parked_before_ = parking_clock().parked();
    // The empty deleter keeps the shared_ptr from deleting a static object when the last copy
    // goes.
    services().clock = std::shared_ptr<wf::platform::Clock>(&parking_clock(), [](wf::platform::Clock*) {});
    services().keyboard = keyboard_;
    services().tray = tray_;
    services().desktop = std::make_shared<JournalDesktop>(journal_);
    services().toolkit = toolkit_;
    backend_.install();
    wf::app_state::use_store(wf::app_state::make_store());
    wf::correction::icon_ref().set(nullptr);
    // Throwing also stops the sequence at the point where the process would have ended, so no
    // later step runs.
    wf::process_exit::set_end_process_hook([](int status) { throw ProcessEnded{status}; });
    // The process-wide dispatcher, for the sign-in window; never stopped here.
    static std::once_flag once;
    // The flag is static, so the first test starts the thread and later ones reuse it.
    std::call_once(once, [] { std::thread([] { wf::webview_dispatch::dispatcher_entry(); }).detach(); });
  }
  void TearDown() override {
    // A sequence that ran its icon also started the update loop: let it park first.
    bool loop_started = false;
    // The prefix matches with or without the "(in icon_ref)" suffix. Runs that ended before the
    // icon ran have no loop to wait for.
    for (const auto& e : journal_.get()) loop_started = loop_started || e.starts_with("icon run");
    if (loop_started) {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      // The deadline turns a loop that never parks into a failed expectation after 20 seconds
      // instead of a hung run.
      while (parking_clock().parked() == parked_before_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      EXPECT_GT(parking_clock().parked(), parked_before_) << "the update loop never reached its pause";
    }
    wf::process_exit::set_end_process_hook(nullptr);
    // Comes after the wait, because replacing the services while the loop still reads them would
    // be a data race.
    services() = saved_;
  }
  // Runs the sequence on a thread of its own, as the dispatcher does; the exit status when it
  // ended the process.
  std::optional<int> run_sequence() {
    std::optional<int> status;
    std::thread t([&] {
      // The catch has to sit inside the thread: an exception that leaves a thread's function calls
      // std::terminate. Anything other than ProcessEnded would still do so.
      try {
        wf::shell::_startup_sequence();
      } catch (const ProcessEnded& e) {
        status = e.status;
      }
    });
    // status is written by the thread, so it may be read only after the join. It stays empty when
    // the sequence returned normally.
    t.join();
    return status;
  }
  // Splits at newlines without an empty entry for a final one: "a\nb\n" gives "a" and "b". Empty
  // lines in between are kept, and empty text gives an empty list.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      // Without a further newline end is npos; the count is then huge, and substr cuts it to what
      // is left.
      out.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  // The order of these members matters. env_ is built from the path of appdata_, and keyboard_ and
  // tray_ hold references to journal_, so each must be declared after what it uses; destruction
  // then runs in reverse.
  wf::test::TempDir appdata_;
  wf::test::ScopedEnv env_{"APPDATA", appdata_.str().c_str()};
  wf::test::FakeBackend backend_;
  Journal journal_;
  std::shared_ptr<JournalKeyboard> keyboard_ = std::make_shared<JournalKeyboard>(journal_);
  std::shared_ptr<JournalTray> tray_ = std::make_shared<JournalTray>(journal_);
  std::shared_ptr<wf::test::FakeToolkit> toolkit_ = std::make_shared<wf::test::FakeToolkit>();
  wf::platform::Services saved_;
  int parked_before_ = 0;
};

TEST_F(StartupTest, ValidSessionRunsTheStepsInTheirFixedOrder) {
  backend_.sign_in();
  wf::app_state::store()->set_correction_mode("auto");
  OutputCapture out;
  // No status means that the sequence returned without ending the process.
  EXPECT_FALSE(run_sequence().has_value());
  auto log = lines(out.text());
  // An ASSERT, as the lines below index the log and would read past its end if it were shorter.
  ASSERT_GE(log.size(), 4u) << out.text();
  EXPECT_EQ(log[0], std::string("[Wrenfold] Signed in as ") + wf::test::FakeBackend::kEmail);
  EXPECT_EQ(log[1], "[Penmoor] Hotkeys: ctrl+alt+d -> correction, ctrl+alt+v -> voice question");
  EXPECT_EQ(log[2], "[Wrenfold] Running.");
  EXPECT_EQ(log[3], "[Wrenfold] Mode: auto (change anytime from the tray icon)");
  // Compares the whole journal, so an extra, missing or swapped step fails, as does a
  // notification.
  EXPECT_EQ(journal_.get(),
            (std::vector<std::string>{"add_hotkey ctrl+alt+d (hook set)", "add_hotkey ctrl+alt+v (hook set)",
                                      "create icon", "icon run (in icon_ref)"}));
  EXPECT_TRUE(toolkit_->created().empty());  // no window on the way
}

TEST_F(StartupTest, NoSessionAndACancelledSignInEndsBeforeAnythingElse) {
  OutputCapture out;
  std::optional<int> status;
  // The sequence blocks while the sign-in window is open, so it needs another thread; this one
  // finds the window and closes it.
  std::thread t([&] { status = run_sequence(); });
  auto window = toolkit_->wait_for_window("Wrenfold \u2014 Sign in");
  ASSERT_TRUE(window) << out.text();
  window->close_by_other_means();
  t.join();
  ASSERT_TRUE(status.has_value());
  // Closing the window is a choice of the user, hence 0; a window that cannot open ends with 1 in
  // the next test.
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out.text(),
            "[Wrenfold] Not signed in \u2014 showing sign-in window.\n[Wrenfold] Sign-in cancelled \u2014 "
            "exiting.\n");
  // An empty journal shows that the gate comes before the hotkeys and the tray.
  EXPECT_TRUE(journal_.get().empty());
  EXPECT_FALSE(wf::correction::icon_ref().get());
}

TEST_F(StartupTest, NoSessionAndNoCardWindowsEndsWithAFailure) {
  toolkit_->set_pages_available(false);
  OutputCapture out;
  const auto status = run_sequence();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(toolkit_->pages_refused(), 1);  // the toolkit told the user once
  EXPECT_NE(out.text().find("[Wrenfold] The sign-in window cannot open \u2014 exiting.\n"), std::string::npos)
      << out.text();
  EXPECT_TRUE(toolkit_->created().empty());
  EXPECT_TRUE(journal_.get().empty());
}

TEST_F(StartupTest, SessionCheckWithoutConnectionStartsAndTellsTheUser) {
  backend_.sign_in();
  auto path = wf::auth::session_path();
  // Rewrites the stored session in place: the other fields stay valid, so expiry is the one reason
  // to contact the service.
  auto session = nlohmann::json::parse(wf::test::read_file(path));
  session["expires_at"] = 1;  // expired: the check must refresh
  wf::test::write_file(path, session.dump(2));
  auto values = wf::config::values();
  values.SUPABASE_URL = "http://127.0.0.1:9";
  // Must happen before the sequence runs. The whole set of values is copied, changed in one field
  // and put back, which leaves the other settings as they were.
  wf::config::replace(values);
  OutputCapture out, err(OutputCapture::Stream::err);
  EXPECT_FALSE(run_sequence().has_value());
  EXPECT_NE(out.text().find("[Wrenfold] No connection: "), std::string::npos) << out.text();
  EXPECT_EQ(err.text(), "");  // handled: no report of an uncaught error
  auto events = journal_.get();
  ASSERT_FALSE(events.empty());
  // Being last, the notice comes after the icon was created and run, and it goes out through that
  // icon.
  EXPECT_TRUE(events.back().starts_with("notify No connection: Could not reach the Wrenfold service"))
      << events.back();
  // A failed connection must not sign the user out, so the session file has to survive.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(StartupTest, RejectedHotkeyIsToldAndTheTrayStillComesUp) {
  backend_.sign_in();
  keyboard_->refuse = "ctrl+alt+d";
  OutputCapture out, err(OutputCapture::Stream::err);
  // A refused hotkey is not fatal: the sequence returns normally.
  EXPECT_FALSE(run_sequence().has_value());
  EXPECT_NE(out.text().find("[Wrenfold] Hotkey not available: Correction hotkey: The key combination "
                            "\"ctrl+alt+d\" is already taken"),
            std::string::npos)
      << out.text();
  // The voice hotkey is registered all the same.
  EXPECT_NE(out.text().find("[Penmoor] Hotkeys: ctrl+alt+v -> voice question\n"), std::string::npos)
      << out.text();
  EXPECT_NE(out.text().find("[Wrenfold] Running."), std::string::npos);
  auto events = journal_.get();
  // The five are the refused attempt at index 0, the voice hotkey, the icon's creation, its run
  // and the notice. The notice waits until the icon that shows it is running.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1], "add_hotkey ctrl+alt+v (hook set)");
  EXPECT_EQ(events[2], "create icon");
  EXPECT_EQ(events[3], "icon run (in icon_ref)");
  EXPECT_TRUE(events[4].starts_with("notify Hotkey not available: ")) << events[4];
  EXPECT_TRUE(events[4].ends_with("Choose another combination in Settings.")) << events[4];
  EXPECT_EQ(err.text(), "");
}

TEST_F(StartupTest, AnyOtherFailureIsShownAndEndsTheProcess) {
  backend_.sign_in();
  // create_icon() now throws, so no icon exists to carry a notification.
  tray_->fail = true;
  OutputCapture err(OutputCapture::Stream::err);
  auto status = run_sequence();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(err.text().find("no tray"), std::string::npos) << err.text();
  // The user is told through a message box, with the exception's own text after the colon. It is
  // the last event, so nothing was run after the failure.
  EXPECT_EQ(journal_.get().back(), "message box Wrenfold: Wrenfold could not start: no tray");
}

}  // namespace
