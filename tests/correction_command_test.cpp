// SPDX-License-Identifier: GPL-3.0-or-later
// Every road of one correction: the fake desktop's application and clipboard, the fake backend on
// loopback, and the sign-in window and popup answered through the fake toolkit as their pages would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/auth.h"
#include "account/backend_launcher.h"
#include "correction/clipboard_utils.h"
#include "correction/correction_command.h"
#include "correction/never_change.h"
#include "platform/services.h"
#include "storage/app_state.h"
#include "storage/config.h"
#include "support/capture.h"
#include "support/failure_echo.h"
#include "support/fake_backend.h"
#include "support/fake_desktop.h"
#include "support/fake_processes.h"
#include "support/fake_toolkit.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "windows/webview_dispatch.h"

using namespace std::chrono_literals;
using nlohmann::json;
using wf::test::Endpoint;
using wf::test::FakeBackend;
using wf::test::Reply;
using Lines = std::vector<std::string>;

namespace {

// The tests find a window by its exact title, so these two must match what the application sets,
// including the long dash.
constexpr const char* kPopupTitle = "Wrenfold \u2014 Correction";
constexpr const char* kSignInTitle = "Wrenfold \u2014 Sign in";

// The process's dispatcher loop over a fake toolkit, for the whole test program.
class DispatcherEnvironment : public testing::Environment {
 public:
  // The toolkit is put in place before the thread starts, so the loop cannot begin with another
  // one.
  void SetUp() override {
    wf::platform::services().toolkit = toolkit;
    loop_ = std::thread([] { wf::webview_dispatch::dispatcher_entry(); });
  }
  // The loop has to be told to stop first, or the join would wait for a thread that has no reason
  // to end.
  void TearDown() override {
    wf::webview_dispatch::stop();
    loop_.join();
  }
  // Static, so tests reach it without an environment object. It outlives each test: its counters,
  // hooks and list of created windows carry over, which is why tests compare differences and put
  // back what they set.
  static inline std::shared_ptr<wf::test::FakeToolkit> toolkit = std::make_shared<wf::test::FakeToolkit>();

 private:
  std::thread loop_;
};
// The initialiser registers the environment before main runs. GoogleTest takes ownership of the
// object and deletes it, so nothing here may.
const auto* const kDispatcher = testing::AddGlobalTestEnvironment(new DispatcherEnvironment);

// Line ends are dropped and blank lines kept: "a\n\nb\n" gives "a", "" and "b". The final line end
// adds no empty entry, and empty text gives an empty list.
Lines lines_of(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives n distinct words with single spaces between them: 3 gives "w0 w1 w2" and 0 gives an empty
// string. The tests use 2001, one more than the 2000 words allowed.
std::string words(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += (k ? " w" : "w") + std::to_string(k);
  return s;
}

// What the test does with the window that the command opens.
enum class Window { none, accept, reject, close_popup, lose_popup, close_sign_in, sign_in };

// Runs the real command against a fake backend and desktop, with a data folder of its own. Tests
// set the document and the mode, call run() and compare the log, the document and the clipboard.
// Where a test must look into the window or pass arguments to it, it starts the worker itself.
class CorrectionCommand : public testing::Test {
 public:
  // The table tests also call this before each row, so it must stand being run repeatedly. The new
  // store drops the mode of the row before, and "C" is the clipboard text that most rows expect
  // back.
  void SetUp() override {
    fake.install();
    wf::app_state::use_store(wf::app_state::make_store());
    wf::correction::icon_ref().set(icon);
    env.desktop->set_clipboard("C");
  }
  // The icon reference and the HTTP service are global and would otherwise outlive the fixture's
  // fakes.
  void TearDown() override {
    wf::correction::icon_ref().set(nullptr);
    wf::platform::services().http.reset();
  }

  // Runs the command on a worker thread, answers its window, and gives the log lines it wrote.
  // `meanwhile` runs once the window is there, before it is answered.
  Lines run(Window window, const std::function<void()>& meanwhile = nullptr) {
    wf::test::OutputCapture out;
    // With a window open the command does not return until it is answered. It therefore runs on a
    // second thread while this one plays the user.
    std::thread worker([] { wf::correction::handle_correction_hotkey(); });
    const char* title =
        (window == Window::close_sign_in || window == Window::sign_in) ? kSignInTitle : kPopupTitle;
    if (window != Window::none) {
      // Windows are matched by title, so a mode that opens the wrong one is reported here as a
      // missing window.
      auto w = DispatcherEnvironment::toolkit->wait_for_window(title);
      EXPECT_TRUE(w) << "no window " << title;
      if (w) {
        // The window's builder subscribes to its closed event right after creating it; a task
        // posted behind the builder runs once it has, so closing the window now is seen.
        wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& set) { set(true); });
        if (meanwhile) meanwhile();
        switch (window) {
          case Window::accept:
            EXPECT_TRUE(wf::test::call_bridge(*w, "accept").ok);
            break;
          case Window::reject:
            EXPECT_TRUE(wf::test::call_bridge(*w, "reject").ok);
            break;
          case Window::close_popup:
            // Counts as an answer: the command logs a rejection. The lost window below is
            // different, since there the user gave no answer and is told that the popup failed.
            w->close_by_other_means();
            break;
          case Window::lose_popup:
            w->close_as_lost();
            break;
          case Window::close_sign_in:
            EXPECT_TRUE(wf::test::call_bridge(*w, "close").ok);
            break;
          case Window::sign_in:
            EXPECT_EQ(
                wf::test::call_bridge(*w, "sign_in", {FakeBackend::kEmail, FakeBackend::kPassword}).result,
                json({{"ok", true}}));
            break;
          case Window::none:
            break;
        }
        // Waits until the window has gone, so the next run with the same title does not meet this
        // one.
        EXPECT_TRUE(w->wait_closed());
      }
    }
    // The worker writes its last lines after the window is answered, so the captured text is
    // complete only once it has been joined.
    worker.join();
    return lines_of(out.text());
  }

  // The order of these members matters, as they are built from top to bottom and destroyed in
  // reverse. The folder must exist before the variable that holds its path, and the desktop
  // services before the icon that writes to their log.
  wf::test::TempDir appdata;
  wf::test::ScopedEnv appdata_env{"APPDATA", appdata.str().c_str()};
  FakeBackend fake;
  wf::test::ScopedDesktopServices env;
  std::shared_ptr<wf::test::RecordingTrayIcon> icon = std::make_shared<wf::test::RecordingTrayIcon>(env.log);
};

}  // namespace

// Each row is one way a press can end, and all are checked for log, notifications, tray sign,
// requests, document and clipboard. A new outcome needs a new row, not a new test.
TEST_F(CorrectionCommand, Roads) {
  struct Road {
    const char* name;
    std::function<void(CorrectionCommand&)> setup;
    // Becomes the whole document, all of it selected, so an empty string means that nothing is
    // selected.
    std::string selection;
    Window window;
    Lines log;
    Lines notifications;
    std::size_t requests;
    // Written as the text followed by the remaining selection in brackets. "[teh cat]" is
    // untouched and still selected; "the cat[]" was replaced and has nothing selected.
    std::string document;                  // the application's text afterwards
    std::optional<std::string> clipboard;  // the clipboard afterwards: what the user had, on every road that
                                           // does not leave the correction there
  };
  const std::string servers = "Could not reach Wrenfold's servers. Check your internet connection.";
  static constexpr const char* kPopupLost =
      "The correction window could not be opened, so your text was left as it was. Try again.";
  const auto signed_in = [](CorrectionCommand& t) { t.fake.sign_in(); };
  // Builds a setup step for one mode. The name is captured by value because the step runs later,
  // after this call has returned.
  const auto mode = [](std::string m) {
    return [m](CorrectionCommand& t) {
      t.fake.sign_in();
      wf::app_state::store()->set_correction_mode(m);
    };
  };
  const std::string gone =
      "The window with your text was closed, so nothing was pasted. The correction is on the clipboard.";
  // The rows also pin the order of the checks. An overlong selection is refused even when signed
  // out, with no sign-in window, so length is checked before the session. Signing in does not
  // resume the correction: that row expects no request and an unchanged document.
  const std::vector<Road> roads = {
      {"nothing selected",
       signed_in,
       "",
       Window::none,
       {"[Wrenfold] Nothing selected \u2014 select some text first."},
       {},
       0,
       "[]",
       "C"},
      {"only whitespace selected",
       signed_in,
       " \n\t",
       Window::none,
       {"[Wrenfold] Nothing selected \u2014 select some text first."},
       {},
       0,
       "[ \n\t]",
       "C"},
      {"backend unreachable",
       [](CorrectionCommand& t) {
         t.fake.sign_in();
         // The request arrives and is counted, but its answer breaks off. That must be told as an
         // unreachable server, and the partial answer must not be pasted.
         t.fake.push(Endpoint::Correct, Reply::json({{"corrected", std::string(500, 'x')}}).cut_after(5));
       },
       "teh cat",
       Window::none,
       {"[Wrenfold] Could not reach Wrenfold's servers.", "[Wrenfold] Wrenfold: " + servers},
       {"notify Wrenfold: " + servers},
       1,
       "[teh cat]",
       "C"},
      {"usage limit",
       [](CorrectionCommand& t) {
         t.fake.sign_in();
         // The status 429 is what leads to the usage limit message.
         t.fake.push(Endpoint::Correct, Reply::json({{"error", "limit"}}, 429));
       },
       "teh cat",
       Window::none,
       {"[Wrenfold] Daily usage limit reached.", "[Wrenfold] Wrenfold: You've reached today's usage limit."},
       {"notify Wrenfold: You've reached today's usage limit."},
       1,
       "[teh cat]",
       "C"},
      {"selection too long, signed out",
       nullptr,
       words(2001),
       Window::none,
       {"[Wrenfold] Selection too long (2001 words).",
        "[Wrenfold] Wrenfold: That selection is too long (2001 words, max 2000). Try a smaller portion."},
       {"notify Wrenfold: That selection is too long (2001 words, max 2000). Try a smaller portion."},
       0,
       "[" + words(2001) + "]",
       "C"},
      {"server error: logged only",
       [](CorrectionCommand& t) {
         t.fake.sign_in();
         // A plain server error gives one log line and no notification. The row's own log list
         // stays empty because the loop checks this line separately.
         t.fake.push(Endpoint::Correct, Reply::text("boom", 500));
       },
       "teh cat",
       Window::none,
       {},
       {},
       1,
       "[teh cat]",
       "C"},
      {"no change after trimming",
       [](CorrectionCommand& t) {
         t.fake.sign_in();
         // The answer is the selection with white space around it. Compared after trimming it is
         // equal, so "\nteh cat \n" must count as no change and must not be pasted.
         t.fake.set_corrector([](const std::string& s) { return "\n" + s + " \n"; });
       },
       "teh cat",
       Window::none,
       {"[Penmoor] No changes needed."},
       {},
       1,
       "[teh cat]",
       "C"},
      {"auto mode pastes and restores",
       mode("auto"),
       "teh cat",
       Window::none,
       {"[Penmoor] Replaced:", "  teh cat", "->", "  the cat"},
       {},
       1,
       "the cat[]",
       "C"},
      {"auto mode, the window closed during the request",
       [](CorrectionCommand& t) {
         t.fake.sign_in();
         wf::app_state::store()->set_correction_mode("auto");
         t.fake.set_corrector([&t](const std::string& s) {
           // Runs inside the backend's answer, so the window vanishes after the capture and before
           // the paste. The correction then stays on the clipboard as its only copy, and "C" is
           // not restored.
           t.env.windows->close(1);
           return FakeBackend::default_correction(s);
         });
       },
       "teh cat",
       Window::none,
       {"[Wrenfold] Wrenfold: " + gone},
       {"notify Wrenfold: " + gone},
       1,
       "[teh cat]",
       "the cat"},
      {"confirm mode, accepted",
       mode("confirm"),
       "teh cat",
       Window::accept,
       {"[Penmoor] Correction accepted and applied."},
       {},
       1,
       "the cat[]",
       "C"},
      {"confirm mode, rejected",
       mode("confirm"),
       "teh cat",
       Window::reject,
       {"[Penmoor] Correction rejected."},
       {},
       1,
       "[teh cat]",
       "C"},
      {"confirm mode, popup closed",
       mode("confirm"),
       "teh cat",
       Window::close_popup,
       {"[Penmoor] Correction rejected."},
       {},
       1,
       "[teh cat]",
       "C"},
      {"confirm mode, the popup's process ended before an answer",
       mode("confirm"),
       "teh cat",
       Window::lose_popup,
       {"[Wrenfold] Popup failed: the correction window was lost before an answer",
        "[Wrenfold] Wrenfold: " + std::string(kPopupLost)},
       {"notify Wrenfold: " + std::string(kPopupLost)},
       1,
       "[teh cat]",
       "C"},
      {"unknown mode shows the popup",
       mode("sometimes"),
       "teh cat",
       Window::accept,
       {"[Penmoor] Correction accepted and applied."},
       {},
       1,
       "the cat[]",
       "C"},
      {"signed out, sign-in cancelled",
       nullptr,
       "teh cat",
       Window::close_sign_in,
       {"[Wrenfold] Not signed in \u2014 showing sign-in window.", "[Wrenfold] Sign-in cancelled."},
       {},
       0,
       "[teh cat]",
       "C"},
      {"signed out, signs in: no retry",
       nullptr,
       "teh cat",
       Window::sign_in,
       {"[Wrenfold] Not signed in \u2014 showing sign-in window."},
       {},
       0,
       "[teh cat]",
       "C"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // Run again for each row, so that a mode or clipboard from the row before cannot leak in.
    SetUp();
    // Rows without a setup step rely on this to begin signed out; the others sign in again in
    // their setup.
    wf::auth::sign_out();
    env.log->clear();
    fake.clear_requests();
    // Two rows install a corrector of their own, which would otherwise answer the rows after them.
    fake.set_corrector(&FakeBackend::default_correction);
    env.desktop->set_document("", road.selection, "");
    if (road.setup) road.setup(*this);

    Lines log = run(road.window);
    if (std::string(road.name) == "server error: logged only") {
      // The rest of the message is left open and just its start is compared. The assertion comes
      // first because log[0] would be out of range on an empty log.
      ASSERT_EQ(log.size(), 1u);
      EXPECT_THAT(log[0], testing::StartsWith("[Wrenfold] Correction failed: 500"));
    } else {
      EXPECT_EQ(log, road.log);
    }
    EXPECT_EQ(env.log->with_prefix("notify"), road.notifications);
    // A road that shows nothing else on screen gives the icon's sign that the press was heard.
    const bool quiet = std::find_if(log.begin(), log.end(), [](const std::string& l) {
                         return l.find("Nothing selected") != std::string::npos ||
                                l.find("No changes needed") != std::string::npos;
                       }) != log.end();
    // Derived from the lines really logged, not from the row, so a road must not both show
    // something and give the sign.
    EXPECT_EQ(env.log->with_prefix("tray heard").size(), quiet ? 1u : 0u);
    EXPECT_EQ(fake.count(Endpoint::Correct), road.requests);
    // Brings back the window that one row closes, so the following rows have somewhere to paste.
    env.windows->reset();
    // The document with the selection shown in brackets.
    EXPECT_EQ(
        env.desktop->document().substr(0, env.desktop->document().size() - env.desktop->selection().size()) +
            "[" + env.desktop->selection() + "]",
        road.document);
    EXPECT_EQ(env.desktop->clipboard(), road.clipboard);
  }
}

TEST_F(CorrectionCommand, CorrectedTextIsSentUntrimmedAndPastedWhole) {
  fake.sign_in();
  wf::app_state::store()->set_correction_mode("auto");
  // The selection spans two lines and ends in a space, with text on both sides. Trimming, joined
  // lines or a touched neighbour would all show in the result.
  env.desktop->set_document("Dear Sam,\n", "I recieve\nteh letter ", "\nBye");
  const Lines log = run(Window::none);
  EXPECT_EQ(fake.last(Endpoint::Correct).json()["text"], "I recieve\nteh letter ");
  EXPECT_EQ(env.desktop->document(), "Dear Sam,\nI receive\nthe letter \nBye");
  // Each text is logged as one piece with two spaces in front, so its second line carries no
  // indent.
  EXPECT_EQ(log,
            (Lines{"[Penmoor] Replaced:", "  I recieve", "teh letter ", "->", "  I receive", "the letter "}));
  // The order on the desktop: capture, paste, and the user's text back only after it was fetched.
  const auto events = env.log->events();
  // Gives the position of an event's first occurrence, or the end position if it never happened. A
  // missing event on the left side of a comparison therefore makes that comparison fail.
  const auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  EXPECT_LT(at("send ctrl+c"), at("write I receive\nthe letter "));
  EXPECT_LT(at("send ctrl+v"), at("paste I receive\nthe letter "));
  // The application fetches the text some time after the keystroke. Putting "C" back before then
  // would paste "C" into the document.
  EXPECT_LT(at("paste I receive\nthe letter "), at("write C"));
}

// The correction hotkey held down (a slow press): the copy keystroke waits for the hotkey's own key,
// which would otherwise type itself into the document once the modifiers are released.
TEST_F(CorrectionCommand, HeldHotkeyDoesNotTypeItsKeyIntoTheDocument) {
  fake.sign_in();
  wf::app_state::store()->set_correction_mode("auto");
  // The stored hotkey must name the same key that is held below, because the command takes the key
  // to wait for from this setting.
  wf::app_state::store()->set_hotkey_check("ctrl+alt+j");
  env.desktop->set_document("Dear Sam,\n", "I recieve\nteh letter ", "\nBye");
  // The key is still down when the command starts, so a copy keystroke sent at once would meet it.
  env.desktop->hold_key("j", 1.2);
  run(Window::none);
  EXPECT_EQ(env.log->count("wait_key_released j"), 1u);
  EXPECT_EQ(env.log->count("typed j"), 0u);
  EXPECT_EQ(env.desktop->document(), "Dear Sam,\nI receive\nthe letter \nBye");
}

// The popup's page is readied from the press on, before the capture, in confirm mode only: the
// capture's fixed waits and the request then hide the popup's start-up.
TEST_F(CorrectionCommand, ConfirmModeReadiesThePopupBeforeTheCapture) {
  struct Case {
    const char* mode;
    Window window;
    bool readied;
  };
  for (const Case& c : {Case{"confirm", Window::accept, true}, Case{"auto", Window::none, false}}) {
    SCOPED_TRACE(c.mode);
    env.log->clear();
    fake.sign_in();
    wf::app_state::store()->set_correction_mode(c.mode);
    env.desktop->set_document("", "Teh cat sat", "");
    // Records the preparation in the same log as the keystrokes, so the two can be put in order.
    // The popup's page is known by its text, and a page without it gets the plain name, which is
    // expected zero times.
    DispatcherEnvironment::toolkit->on_prepare([this](const std::string& page) {
      env.log->add(page.find("Suggested correction") != std::string::npos ? "prepare popup" : "prepare");
    });
    run(c.window);
    // The hook holds a pointer to this fixture while the toolkit lives on, so it must be removed
    // before the test ends.
    DispatcherEnvironment::toolkit->on_prepare(nullptr);
    const auto events = env.log->events();
    const auto prepared = std::find(events.begin(), events.end(), "prepare popup");
    EXPECT_EQ(prepared != events.end(), c.readied);
    EXPECT_EQ(env.log->count("prepare"), 0u);
    if (c.readied) {
      // Both iterators point into the same copied list, so comparing them compares the order of
      // the events.
      EXPECT_LT(prepared, std::find(events.begin(), events.end(), "send ctrl+c"));
    }
    EXPECT_EQ(env.desktop->document(), "The cat sat");
  }
}

// A toolkit that cannot make windows with a page (no web engine): a road that needs a card window
// sends nothing and tells the user, on every press; a road that needs none still works.
TEST_F(CorrectionCommand, WithoutCardWindowsNothingIsSentAndTheUserIsToldEachPress) {
  struct Case {
    const char* name;
    const char* mode;
    bool signed_in;
    bool captured;     // the selection was copied
    std::size_t told;  // per press
    Lines log;
    std::string document;
  };
  const Lines no_cards = {"[Wrenfold] The card windows cannot open."};
  // Confirm mode is sure to need a popup, so it stops before the copy keystroke. Auto mode learns
  // that it needs a window when it finds no session, which is after the copy. Signed in, it needs
  // none and pastes as usual.
  const std::vector<Case> cases = {
      {"confirm mode", "confirm", true, false, 1, no_cards, "[teh cat]"},
      {"confirm mode, signed out", "confirm", false, false, 1, no_cards, "[teh cat]"},
      {"auto mode, signed out: no sign-in window",
       "auto",
       false,
       true,
       1,
       {"[Wrenfold] Not signed in \u2014 showing sign-in window.", "[Wrenfold] The card windows cannot open.",
        "[Wrenfold] Sign-in cancelled."},
       "[teh cat]"},
      {"auto mode needs no window",
       "auto",
       true,
       true,
       0,
       {"[Penmoor] Replaced:", "  teh cat", "->", "  the cat"},
       "the cat[]"},
  };
  auto& toolkit = *DispatcherEnvironment::toolkit;
  // Set on the toolkit that all tests share, so it is switched back at the end.
  toolkit.set_pages_available(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wf::auth::sign_out();
    if (c.signed_in) fake.sign_in();
    wf::app_state::store()->set_correction_mode(c.mode);
    // Windows of earlier tests are in this list too, so the test checks that it has not grown.
    const std::size_t created = toolkit.created().size();
    // The second press would reveal a notice that is given just once.
    for (int press = 1; press <= 2; ++press) {
      SCOPED_TRACE(press);
      // The counter runs on from press to press, so the number for one press is a difference.
      const std::size_t told = toolkit.pages_refused();
      env.log->clear();
      fake.clear_requests();
      env.desktop->set_document("", "teh cat", "");
      EXPECT_EQ(run(Window::none), c.log);
      EXPECT_EQ(toolkit.pages_refused() - told, c.told);
      // The condition counts as 1 or 0: a request is expected if the user is signed in and the
      // selection was copied. Signed in with confirm mode therefore gives 0.
      EXPECT_EQ(fake.count(Endpoint::Correct), 0u + (c.signed_in && c.captured));
      EXPECT_EQ(env.log->count("send ctrl+c") > 0, c.captured);
      env.windows->reset();
      EXPECT_EQ(env.desktop->document().substr(
                    0, env.desktop->document().size() - env.desktop->selection().size()) +
                    "[" + env.desktop->selection() + "]",
                c.document);
      EXPECT_EQ(env.desktop->clipboard(), "C");
    }
    EXPECT_EQ(toolkit.created().size(), created);
  }
  toolkit.set_pages_available(true);
}

// Sets no mode, so the default of the fixture's new store has to lead to the popup.
TEST_F(CorrectionCommand, PopupShowsTheDiffAndTheSelectionStaysUntilAccepted) {
  fake.sign_in();
  env.desktop->set_document("", "Teh cat sat", "");
  wf::test::OutputCapture out;
  std::thread worker([] { wf::correction::handle_correction_hotkey(); });
  auto w = DispatcherEnvironment::toolkit->wait_for_window(kPopupTitle);
  ASSERT_TRUE(w);
  // The change is marked by whole words: "Teh" is shown removed and "The" added, not the single
  // letters that moved.
  EXPECT_THAT(w->desc().html,
              testing::HasSubstr("<span class=\"removed\">Teh</span> <span class=\"added\">The</span>"));
  EXPECT_TRUE(w->desc().on_top);
  // While the popup waits, the clipboard holds the copied selection and nothing was pasted.
  EXPECT_EQ(env.desktop->clipboard(), "Teh cat sat");
  EXPECT_EQ(env.log->count("send ctrl+v"), 0u);
  EXPECT_TRUE(wf::test::call_bridge(*w, "accept").ok);
  worker.join();
  EXPECT_EQ(env.desktop->document(), "The cat sat");
  // Accepted at once, before the window's builder has stored it: the popup still goes.
  EXPECT_TRUE(w->wait_closed());
}

// An overlong selection is a handy trigger, as it causes a notification without a session, a
// request or a window.
TEST_F(CorrectionCommand, NotificationsWithoutIconOrWhenTheyFail) {
  struct Case {
    const char* name;
    bool with_icon;
    bool icon_fails;
    Lines notifications;
  };
  const std::vector<Case> cases = {
      {"no icon yet: only the log line", false, false, {}},
      {"notification fails: the log line still", true, true, {"notify failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.log->clear();
    icon->set_fail(c.icon_fails);
    // A null icon is an allowed state. The message must then still reach the log, without a crash
    // and without a notification.
    wf::correction::icon_ref().set(c.with_icon ? icon : nullptr);
    env.desktop->set_document("", words(2001), "");
    const Lines log = run(Window::none);
    // The same two lines are expected in both cases, so a failing notification must not take the
    // log line with it or end the command early.
    EXPECT_EQ(log,
              (Lines{"[Wrenfold] Selection too long (2001 words).",
                     "[Wrenfold] Wrenfold: That selection is too long (2001 words, max 2000). Try a smaller "
                     "portion."}));
    EXPECT_EQ(env.log->with_prefix("notify"), c.notifications);
  }
}

TEST_F(CorrectionCommand, TokenRefreshThatCannotReachTheServiceIsAServersMessage) {
  // A stored session that expired, and an authentication service that drops the refresh.
  fake.sign_in();
  const auto path = wf::auth::session_path();
  auto session = json::parse(wf::test::read_file(path));
  // One second after the start of the epoch is long past, so the command must refresh the token
  // before it can send anything. Editing the file is enough, since the session is taken from
  // there.
  session["expires_at"] = 1.0;
  wf::test::write_file(path, session.dump());
  // Breaks the refresh answer off midway. This must give the same message as a correction that
  // fails to arrive, not a sign-in window.
  fake.push(Endpoint::Refresh, Reply::json({{"access_token", std::string(400, 'x')}}).cut_after(3));
  env.desktop->set_document("", "teh cat", "");
  const Lines log = run(Window::none);
  EXPECT_EQ(
      log,
      (Lines{"[Wrenfold] Could not reach Wrenfold's servers.",
             "[Wrenfold] Wrenfold: Could not reach Wrenfold's servers. Check your internet connection."}));
  // With the refresh failed, the text must not be sent with the expired token.
  EXPECT_EQ(fake.count(Endpoint::Correct), 0u);
}

TEST_F(CorrectionCommand, AnOfflineServiceThatCannotBeStartedIsToldAsSuchNotAsTheInternet) {
  fake.sign_in();
  // The app's own address, where nothing answers, and a program that is missing or ends at once.
  const std::string address = "http://127.0.0.1:" + std::to_string(wf::test::unused_loopback_port());
  auto values = wf::config::values();
  // The API base is normally derived from this URL when the environment is read. The values are
  // edited directly here, so both have to be changed together.
  values.SUPABASE_URL = address;
  values.WRENFOLD_API_BASE = address + "/functions/v1";
  wf::config::replace(values);
  auto clock = std::make_shared<wf::test::FakeClock>();
  auto processes =
      std::make_shared<wf::test::FakeProcesses>(clock, std::make_shared<wf::test::FakeService>());
  processes->program = wf::test::FakeProcesses::Program::EndsAtOnce;
  // The order matters: the missing program has to come first, because the second pass creates the
  // file and leaves it there.
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "ends at once");
    const auto program = appdata.path() / "wrenfold-local-backend";
    if (!missing) wf::test::write_file(program, "");
    // A copy of all services, put back right after the run. That happens before the assertion
    // below, which could leave the test early with the fakes still in place.
    auto saved = wf::platform::services();
    wf::platform::services().processes = processes;
    wf::platform::services().clock = clock;
    wf::backend_launcher::set_placement({program, appdata.path() / "service"});
    wf::backend_launcher::install();
    env.desktop->set_document("", "teh cat", "");
    const Lines log = run(Window::none);
    wf::platform::services() = saved;
    ASSERT_FALSE(log.empty());
    // Other lines may come before it, so just the last one is compared: the user must be told that
    // the service did not start.
    EXPECT_EQ(log.back(), std::string("[Wrenfold] Wrenfold: ") + wf::backend_launcher::NOT_STARTED_TEXT);
    EXPECT_EQ(log.back().find("internet"), std::string::npos);
    // Both passes share one process list. A missing program adds no start and the second pass adds
    // one, so 1 also means that it was not started again and again.
    EXPECT_EQ(processes->started().size(), missing ? 0u : 1u);
  }
  EXPECT_EQ(fake.count(Endpoint::Correct), 0u);
}

TEST_F(CorrectionCommand, ClipboardFailureEndsTheCommandWithItsError) {
  fake.sign_in();
  env.desktop->set_document("", "teh cat", "");
  env.desktop->set_fail_writes(true);
  // Called on this thread and not through run(), because an exception that leaves a worker
  // thread's function would end the whole test program.
  EXPECT_THROW(wf::correction::handle_correction_hotkey(), wf::platform::ClipboardError);
  // The failure comes before any text has been sent.
  EXPECT_EQ(fake.count(Endpoint::Correct), 0u);
}

TEST_F(CorrectionCommand, OnlyTheChangesTakenInThePopupArePasted) {
  fake.sign_in();
  // Differs from "Teh cat sat" in two places, which become change 0, "Teh" to "The", and change 1,
  // the end with its second space and full stop.
  fake.set_corrector([](const std::string&) { return std::string("The cat  sat."); });
  struct Case {
    // Numbers of the changes the user turned down, counted from 0. Refusing 0 keeps "Teh" but
    // takes the new ending; refusing 1 takes "The" and leaves " sat" as it was; an empty list
    // takes the answer whole.
    json refused;
    std::string pasted;
  } cases[] = {{json::array({0}), "Teh cat  sat."},
               {json::array({1}), "The cat sat"},
               {json::array(), "The cat  sat."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused.dump());
    // The brackets here are real text around the selection, which shows that the paste replaces
    // nothing else.
    env.desktop->set_document("[", "Teh cat sat", "]");
    wf::test::OutputCapture out;
    std::thread worker([] { wf::correction::handle_correction_hotkey(); });
    auto w = DispatcherEnvironment::toolkit->wait_for_window(kPopupTitle);
    ASSERT_TRUE(w);
    wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& set) { set(true); });
    // "Hear it" reads what Enter would paste.
    EXPECT_EQ(wf::test::call_bridge(*w, "chosen_text", json::array({c.refused})).result, c.pasted);
    // The outer array is the argument list and the refused numbers are its one argument, so
    // refusing change 0 is sent as [[0]].
    EXPECT_TRUE(wf::test::call_bridge(*w, "accept", json::array({c.refused})).ok);
    worker.join();
    EXPECT_EQ(env.desktop->document(), "[" + c.pasted + "]");
    EXPECT_THAT(lines_of(out.text()), testing::Contains("[Penmoor] Correction accepted and applied."));
    EXPECT_TRUE(w->wait_closed());
  }
}

TEST_F(CorrectionCommand, WordsOnTheNeverChangeListKeepTheirSpellingWhateverTheBackendAnswers) {
  fake.sign_in();
  // Nothing has made the data folder yet at this point, and the files below need it.
  std::filesystem::create_directories(appdata.path() / "Wrenfold");
  wf::test::write_file(appdata.path() / "Wrenfold" / "never_change.txt", "wrenfold\nGrate\n");
  // Drops the list in use, so that the words come from the file just written.
  wf::never_change::use_list(nullptr);
  const std::string settings_before = "{\n  \"correction_mode\": \"auto\"\n}";
  wf::test::write_file(appdata.path() / "Wrenfold" / "settings.json", settings_before);
  // A new store is loaded after the file is written, so auto mode comes from settings.json and not
  // from a setter that might rewrite the file.
  wf::app_state::use_store(wf::app_state::make_store());
  wf::app_state::load();

  // The list holds "wrenfold" and "Grate", and matching ignores case and the comma after a word.
  // In the first row "Wrenfold," stays and "gud" still becomes "good". In the second both changes
  // hit listed words, so nothing is left to paste; the empty pasted text means that the selection
  // stays as it was.
  struct Case {
    std::string selected, answer, pasted;
    Lines first_lines;
  } cases[] = {
      {"Wrenfold, is gud",
       "Wrenfeld, is good",
       "Wrenfold, is good",
       {"[Wrenfold] Left 1 change out: words on your never-change list.", "[Penmoor] Replaced:"}},
      {"WRENFOLD is grate",
       "Wrenfeld is great",
       "",
       {"[Wrenfold] Left 2 changes out: words on your never-change list.", "[Penmoor] No changes needed."}},
      // One change over a listed and an unlisted word stays whole.
      {"wrenfold, teh", "Wrenfold, the", "Wrenfold, the", {"[Penmoor] Replaced:", "  wrenfold, teh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected);
    // The answer is copied into the corrector, because the backend keeps the function beyond this
    // pass of the loop.
    fake.set_corrector([answer = c.answer](const std::string&) { return answer; });
    env.desktop->set_document("", c.selected, "");
    const Lines log = run(Window::none);
    // Guards the next line, which takes the first two entries and would run past the end of a
    // shorter log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(Lines(log.begin(), log.begin() + 2), c.first_lines);
    EXPECT_EQ(env.desktop->document(), c.pasted.empty() ? c.selected : c.pasted);
  }
  // The popup shows only the changes that are left.
  wf::app_state::store()->set_correction_mode("confirm");
  fake.set_corrector([](const std::string&) { return std::string("Wrenfeld is great"); });
  // "grat" is not on the list, though "Grate" is, so its change remains while the one to
  // "Wrenfold" is left out.
  env.desktop->set_document("", "Wrenfold is grat", "");
  std::thread worker([] { wf::correction::handle_correction_hotkey(); });
  auto w = DispatcherEnvironment::toolkit->wait_for_window(kPopupTitle);
  ASSERT_TRUE(w);
  // Searches the whole page, so the refused spelling must not appear even as a struck or hidden
  // word.
  EXPECT_EQ(w->desc().html.find("Wrenfeld"), std::string::npos);
  EXPECT_THAT(w->desc().html, testing::HasSubstr("<span class=\"removed\">grat</span>"));
  wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& set) { set(true); });
  EXPECT_TRUE(wf::test::call_bridge(*w, "accept").ok);
  worker.join();
  EXPECT_TRUE(w->wait_closed());
  EXPECT_EQ(env.desktop->document(), "Wrenfold is great");
  // The list lives in its own file; settings.json is as it was.
  wf::app_state::store()->set_correction_mode("auto");
  EXPECT_EQ(wf::test::read_file(appdata.path() / "Wrenfold" / "settings.json"), settings_before);
  // The list in use belongs to the whole program, so this test's words are dropped before the next
  // one runs.
  wf::never_change::use_list(nullptr);
}

// What the user had on the clipboard, in every format, is what the clipboard holds after every
// road, unless the user copied something else while the command ran; a selection that cannot be
// pasted back whole is not corrected, and content that cannot be kept stops the command before the
// clipboard is touched.
TEST_F(CorrectionCommand, TheClipboardOnEveryRoad) {
  // Joined from parts because a plain literal would end at the NUL when turned into a string. The
  // result has seven characters, and a paste that stops at the NUL would lose "cat".
  const std::string nul = std::string("teh") + '\0' + "cat";
  const std::string not_kept =
      "The clipboard holds more than Wrenfold can keep (300 MB), so Wrenfold left it as it was.";
  struct Case {
    const char* name;
    const char* mode;
    std::string selection;
    std::function<void(wf::test::FakeDesktop&)> before;     // what the user copied before
    std::function<void(wf::test::FakeDesktop&)> meanwhile;  // with the popup open
    Window window;
    std::string document;
    // The text on the clipboard afterwards; no value means that it holds no text, as with the
    // image.
    std::optional<std::string> clipboard;
    // The content in the second format, checked separately, so that bringing back the text alone
    // is not enough.
    std::optional<std::string> other;
    Lines notifications;
  };
  const auto files = [](wf::test::FakeDesktop& d) { d.set_clipboard_with("/home/u/a.txt", "files"); };
  // Runs while the popup is open, after the command has saved the old content. The newer copy must
  // win: neither "C" nor the correction may replace it, even when the correction is accepted and
  // pasted.
  const auto copy = [](wf::test::FakeDesktop& d) { d.set_clipboard("copied meanwhile"); };
  // An image with no text beside it, together with the refusal that the fake desktop gives when
  // asked to keep the content.
  const auto huge = [&](wf::test::FakeDesktop& d) {
    d.set_clipboard_image("300 MB image");
    d.set_content_not_kept(not_kept);
  };
  const std::vector<Case> cases = {
      {"files, auto mode",
       "auto",
       "teh cat",
       files,
       nullptr,
       Window::none,
       "the cat[]",
       "/home/u/a.txt",
       "files",
       {}},
      {"files, popup accepted",
       "confirm",
       "teh cat",
       files,
       nullptr,
       Window::accept,
       "the cat[]",
       "/home/u/a.txt",
       "files",
       {}},
      {"files, popup rejected",
       "confirm",
       "teh cat",
       files,
       nullptr,
       Window::reject,
       "[teh cat]",
       "/home/u/a.txt",
       "files",
       {}},
      {"a copy meanwhile, Escape",
       "confirm",
       "teh cat",
       nullptr,
       copy,
       Window::reject,
       "[teh cat]",
       "copied meanwhile",
       std::nullopt,
       {}},
      {"a copy meanwhile, popup closed",
       "confirm",
       "teh cat",
       nullptr,
       copy,
       Window::close_popup,
       "[teh cat]",
       "copied meanwhile",
       std::nullopt,
       {}},
      {"a copy meanwhile, Enter",
       "confirm",
       "teh cat",
       nullptr,
       copy,
       Window::accept,
       "the cat[]",
       "copied meanwhile",
       std::nullopt,
       {}},
      {"a NUL character",
       "auto",
       nul,
       files,
       nullptr,
       Window::none,
       "[" + nul + "]",
       "/home/u/a.txt",
       "files",
       {std::string("notify Wrenfold: ") + wf::clipboard_utils::kNulSelectionText}},
      {"content too large to keep",
       "auto",
       "teh cat",
       huge,
       nullptr,
       Window::none,
       "[teh cat]",
       std::nullopt,
       "300 MB image",
       {"notify Wrenfold: " + not_kept}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    env.log->clear();
    fake.sign_in();
    fake.clear_requests();
    wf::app_state::store()->set_correction_mode(c.mode);
    env.desktop->set_document("", c.selection, "");
    // Lifts the refusal before the row fills the clipboard, so just the row that asks for it meets
    // it.
    env.desktop->set_content_not_kept(std::nullopt);
    if (c.before) c.before(*env.desktop);
    // An absent step is passed on as an empty function. A wrapper around it would look callable to
    // run() and fail when called.
    run(c.window, c.meanwhile ? std::function<void()>([&] { c.meanwhile(*env.desktop); }) : nullptr);
    env.desktop->set_content_not_kept(std::nullopt);
    EXPECT_EQ(env.log->with_prefix("notify"), c.notifications);
    EXPECT_EQ(
        env.desktop->document().substr(0, env.desktop->document().size() - env.desktop->selection().size()) +
            "[" + env.desktop->selection() + "]",
        c.document);
    EXPECT_EQ(env.desktop->clipboard(), c.clipboard);
    EXPECT_EQ(env.desktop->clipboard_image(), c.other);
    // The rows with a notification are the two that stop early, for the NUL and for content that
    // cannot be kept, so no text may have been sent.
    if (!c.notifications.empty()) {
      EXPECT_EQ(fake.count(Endpoint::Correct), 0u);
    }
  }
}

// CR LF line ends go to the backend and come back into the document as CR LF, whole or with a
// change refused in the popup.
TEST_F(CorrectionCommand, CrLfLineEndsComeBackAsTheyWere) {
  fake.sign_in();
  // One sign-in serves all rows, as none of them signs out.
  struct Case {
    const char* mode;
    Window window;
    json refused;
    std::string pasted;
  };
  // Has a blank line in the middle and a line end at the very end, the places where converting or
  // trimming line ends would show.
  const std::string selected = "Teh cat\r\nsat on teh\r\n\r\nmat\r\n";
  // The two misspellings are changes 0 and 1. Refusing 0 brings "Teh" back from the selection
  // while "teh" still becomes "the", so the text put together from both sources must keep its CR
  // LF too.
  const std::vector<Case> cases = {
      {"auto", Window::none, json::array(), "The cat\r\nsat on the\r\n\r\nmat\r\n"},
      {"confirm", Window::accept, json::array(), "The cat\r\nsat on the\r\n\r\nmat\r\n"},
      {"confirm", Window::accept, json::array({0}), "Teh cat\r\nsat on the\r\n\r\nmat\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.refused.dump());
    wf::app_state::store()->set_correction_mode(c.mode);
    env.desktop->set_document("a\r\n", selected, "\r\nb");
    // run() accepts without arguments, which takes all changes. A refused change has to be passed
    // to the window, so that row is driven by hand.
    if (c.refused.empty()) {
      run(c.window);
    } else {
      wf::test::OutputCapture out;
      std::thread worker([] { wf::correction::handle_correction_hotkey(); });
      auto w = DispatcherEnvironment::toolkit->wait_for_window(kPopupTitle);
      ASSERT_TRUE(w);
      wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& set) { set(true); });
      EXPECT_TRUE(wf::test::call_bridge(*w, "accept", json::array({c.refused})).ok);
      worker.join();
      EXPECT_TRUE(w->wait_closed());
    }
    // The backend must get the selection byte for byte, with no CR removed on the way.
    EXPECT_EQ(fake.last(Endpoint::Correct).json()["text"], selected);
    EXPECT_EQ(env.desktop->document(), "a\r\n" + c.pasted + "\r\nb");
    // The rows do not reset the clipboard, so "C" must survive each of them for the next to pass.
    EXPECT_EQ(env.desktop->clipboard(), "C");
  }
}
