// SPDX-License-Identifier: GPL-3.0-or-later
// The card window modules against the fake toolkit: the window each one creates, its bridge
// methods, how its result settles, and the values placed into its page.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "account/auth.h"
#include "correction/never_change.h"
#include "platform/services.h"
#include "storage/app_state.h"
#include "support/capture.h"
#include "support/fake_backend.h"
#include "support/fake_toolkit.h"
#include "support/queued_keyboard.h"
#include "support/temp_dir.h"
#include "windows/auth_window.h"
#include "windows/card_frame.h"
#include "windows/popup.h"
#include "windows/settings_window.h"
#include "windows/webview_dispatch.h"

using nlohmann::json;
using namespace std::chrono_literals;
using wf::test::call_bridge;
using wf::test::FakeBackend;
using wf::test::FakeToolkit;
using wf::test::FakeWindow;

namespace {

// The condition is tested before the clock, so one that turns true during the last sleep still
// counts. False means the condition was still unmet after the timeout. The steady clock keeps
// changes of the system time out of it.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The process-wide dispatcher runs for the whole test program.
class DispatcherEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Detached because nothing here ends the dispatcher; it runs until the process exits.
    std::thread([] { wf::webview_dispatch::dispatcher_entry(); }).detach();
    // Past its start (which reads the services) before any test changes them.
    wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& done) { done(true); });
  }
};
// GoogleTest takes ownership of the environment, so there is no delete. The constant exists to
// make the registration run during static initialisation, before the tests start and SetUp is
// called.
const auto* const kDispatcher = ::testing::AddGlobalTestEnvironment(new DispatcherEnvironment);

using wf::test::QueuedKeyboard;

// Fails below HTTP: the caller gets no status code at all, only the transport error, as when the
// server cannot be reached.
class UnreachableHttp : public wf::platform::HttpClient {
 public:
  wf::platform::HttpResponse send(const wf::platform::HttpRequest&) override {
    throw wf::platform::HttpTransportError("Failed to connect to 127.0.0.1");
  }
  void stream(const wf::platform::HttpRequest&, const std::function<void(int)>&,
              const std::function<void(std::string_view)>&) override {
    throw wf::platform::HttpTransportError("Failed to connect to 127.0.0.1");
  }
};

// Gives each test its own data folder, backend, settings store, toolkit and keyboard, while the
// dispatcher thread is shared by the whole program. A test plays the page by calling bridge
// methods on the fake window, and plays the user's other ways of closing it with
// close_by_other_means.
class CardWindowModules : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.install();
    // The members are built before SetUp runs, so APPDATA already points at the temporary folder
    // when the new store is made.
    wf::app_state::use_store(wf::app_state::make_store());
    auto& s = wf::platform::services();
    saved_toolkit = s.toolkit;
    s.toolkit = toolkit;
    s.keyboard = keyboard;
  }
  // Runs after a failed assertion too, so a toolkit that a test swapped in halfway does not reach
  // the next test.
  void TearDown() override { wf::platform::services().toolkit = saved_toolkit; }

  // The limit turns a card that does not settle into a failed check. A future from std::async
  // still waits for its task when it is destroyed, so such a task can hold up the end of the test.
  template <class T>
  static bool ready(std::future<T>& f) {
    return f.wait_for(5s) == std::future_status::ready;
  }
  // The last window created, once `count` windows have been created.
  std::shared_ptr<FakeWindow> window(std::size_t count = 1) {
    EXPECT_TRUE(toolkit->wait_for_created(count));
    // The task that created it has finished (its closed handler is in place) once a later one ran.
    wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& done) { done(true); });
    // The count covers windows already closed as well, which is why loops pass the earlier size
    // plus one. When the window did not appear in time the result is null, so callers assert on it
    // before they use it.
    auto all = toolkit->created();
    return all.size() >= count ? all[count - 1] : nullptr;
  }
  static void expect_card_spec(const FakeWindow& w, const char* title, int width, int height) {
    EXPECT_EQ(w.desc().title, title);
    EXPECT_EQ(w.desc().width, width);
    EXPECT_EQ(w.desc().height, height);
    EXPECT_TRUE(w.desc().frameless && w.desc().on_top && w.desc().transparent && w.desc().fixed_size);
    // The pages carry UTF-8 text such as "…" or "Zoë", which a page without a declared charset
    // could show wrongly.
    EXPECT_NE(w.desc().html.find("<meta charset=\"utf-8\">"), std::string::npos);
  }

  wf::test::TempDir appdata;
  // Declared after the folder because it needs the folder's path: members are built in this order
  // and destroyed in reverse.
  wf::test::ScopedEnv env{"APPDATA", appdata.str().c_str()};
  FakeBackend fake;
  // A new toolkit for each test, so its list of created windows starts empty and window counts
  // start from one.
  std::shared_ptr<FakeToolkit> toolkit = std::make_shared<FakeToolkit>();
  std::shared_ptr<wf::platform::Toolkit> saved_toolkit;
  std::shared_ptr<QueuedKeyboard> keyboard = std::make_shared<QueuedKeyboard>();
};

// ---- the frame ----

TEST(CardFrame, HtmlEscape) {
  // Both kinds of quote are escaped as well, so the result also fits inside an attribute value.
  // Each character is escaped once: "<" gives "&lt;" and not "&amp;lt;".
  EXPECT_EQ(wf::card_frame::html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
  EXPECT_EQ(wf::card_frame::html_escape("plain ✎ text"), "plain ✎ text");
}

TEST(CardFrame, ScriptStringIsJsonWithNoLessThan) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "\"\""},
               {"a\"b\\c", "\"a\\\"b\\\\c\""},
               {"</script><script>x()</script>", "\"\\u003c/script>\\u003cscript>x()\\u003c/script>\""},
               {"`${x}` &amp;", "\"`${x}` &amp;\""},
               {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
               {std::string("bad \xff byte"), "\"bad \xef\xbf\xbd byte\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(wf::card_frame::script_string(c.in), c.out);
  }
}

TEST(CardFrame, RenderPageFillsOncePerToken) {
  std::string html = wf::card_frame::render_page(
      "popup.html",
      {{"diff", "{{corrected}} <span class=\"added\">x</span>"}, {"corrected", "\"{{diff}}\""}});
  // Each value holds the other's token. If filled text were scanned again, {{corrected}} inside
  // the diff would be replaced too, and text typed by the user could pull in other parts of the
  // page.
  EXPECT_NE(html.find("{{corrected}} <span class=\"added\">x</span>"), std::string::npos);
  EXPECT_NE(html.find("const CORRECTED = \"{{diff}}\";"), std::string::npos);
  EXPECT_NE(html.find(".card {"), std::string::npos);  // frame.css inserted
  // A token without a value throws instead of staying visible in the page, and so does a page name
  // that does not exist.
  EXPECT_THROW(wf::card_frame::render_page("popup.html", {{"diff", ""}}), std::out_of_range);
  EXPECT_THROW(wf::card_frame::render_page("nope.html"), std::out_of_range);
}

TEST_F(CardWindowModules, DragByMovesFromThePositionWhenTheTaskRuns) {
  auto ref = std::make_shared<wf::card_frame::WindowRef>();
  wf::card_frame::drag_by(ref, 5, 5);  // no window yet: nothing posted
  wf::platform::WindowSpec desc;
  desc.title = "t";
  desc.position = wf::platform::Point{100, 100};
  // The window is created straight on the toolkit with no bridge methods; dragging needs nothing
  // but the reference.
  ref->set(toolkit->create_window(desc, {}));
  auto w = toolkit->created().back();
  auto drag = wf::card_frame::drag_by_method(ref);
  // Each move adds to the position found when its task runs: 100 + 3 + 4 = 107 and 100 - 2 + 1 =
  // 99. Had both started from the position at the time of the call, the second would overwrite the
  // first and end at 104, 101.
  drag(json::array({3, -2}));
  drag(json::array({4, 1}));
  std::promise<void> flushed;
  // Posted behind the two moves, so once this task has run both of them are done.
  wf::webview_dispatch::run([&] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_EQ(w->position(), (wf::platform::Point{107, 99}));
  // A window destroyed meanwhile: the move fails quietly.
  wf::test::OutputCapture out;
  w->destroy();
  drag(json::array({1, 1}));
  // A promise can be set only once, so the second wait needs its own.
  std::promise<void> again;
  wf::webview_dispatch::run([&] { again.set_value(); });
  again.get_future().wait();
  // These are the words the dispatcher prints when a task throws, so their absence shows that the
  // move dealt with the dead window itself.
  EXPECT_EQ(out.text().find("dispatch error"), std::string::npos);
}

// ---- sign-in ----

TEST_F(CardWindowModules, SignInWindowAndCloseMark) {
  // show_sign_in blocks until the card settles, so it gets a thread of its own while this one acts
  // as the page.
  auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
  auto w = window();
  ASSERT_TRUE(w);
  expect_card_spec(*w, "Wrenfold — Sign in", 400, 440);
  // Unlike the popup, which works out its corner from the screen, this card leaves its position
  // open.
  EXPECT_FALSE(w->desc().position.has_value());
  for (const char* m : {"drag_by", "close", "sign_in", "sign_up", "request_password_reset"})
    EXPECT_EQ(w->bridge().count(m), 1u) << m;
  EXPECT_TRUE(call_bridge(*w, "close").result.is_null());
  ASSERT_TRUE(ready(result));
  // The close mark without a sign-in counts as not signed in. The result and the window are
  // checked separately because either could be left hanging without the other.
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(w->wait_closed());
}

TEST_F(CardWindowModules, SignInOpensOnSignUpUntilAnAccountWasUsedHere) {
  // Opens the card, keeps its page and closes it again; n is the number of windows created so far,
  // this one included. Without a window it returns empty text, so the searches below fail instead
  // of following a null pointer.
  const auto open = [&](std::size_t n) {
    auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
    auto w = window(n);
    if (!w) return std::string();
    std::string html = w->desc().html;
    call_bridge(*w, "close");
    ready(result);
    // Waits until the window is gone, so the next opening does not overlap this one.
    w->wait_closed();
    return html;
  };
  // A fresh data folder: nobody has signed in on this computer.
  EXPECT_NE(open(1).find("const INITIAL_MODE = \"signup\";"), std::string::npos);
  // Once a session was stored, and also after signing out, it opens on signing in.
  ASSERT_NO_THROW(wf::auth::sign_in(FakeBackend::kEmail, FakeBackend::kPassword));
  wf::auth::sign_out();
  // The session file is gone by now, so opening on "signin" below has to rest on something that
  // outlives signing out.
  EXPECT_FALSE(std::filesystem::exists(wf::auth::session_path()));
  EXPECT_NE(open(2).find("const INITIAL_MODE = \"signin\";"), std::string::npos);
}

TEST_F(CardWindowModules, SignInAnswers) {
  // closes says whether the answer settles the card. A password reset succeeds but signs nobody
  // in, so the card has to stay open for the sign-in that follows.
  struct Case {
    const char* method;
    json args;
    json answer;
    bool closes;
  } cases[] = {
      {"sign_in", json::array({FakeBackend::kEmail, FakeBackend::kPassword}), {{"ok", true}}, true},
      {"sign_up",
       json::array({"new@example.com", "long-enough"}),
       {{"ok", true}, {"needsConfirmation", false}},
       true},
      {"request_password_reset", json::array({FakeBackend::kEmail}), {{"ok", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto before = toolkit->created().size();
    auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
    auto w = window(before + 1);
    ASSERT_TRUE(w);
    auto reply = call_bridge(*w, c.method, c.args);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.result, c.answer);
    if (c.closes) {
      ASSERT_TRUE(ready(result));
      EXPECT_TRUE(result.get());
      EXPECT_TRUE(w->wait_closed());
    } else {
      // Shows only that the card did not settle within 100 ms. The close call after it is what
      // ends the waiting thread.
      EXPECT_NE(result.wait_for(100ms), std::future_status::ready);
      call_bridge(*w, "close");
      ASSERT_TRUE(ready(result));
      EXPECT_FALSE(result.get());
      EXPECT_TRUE(w->wait_closed());
    }
    // Drops the session of this round. The reset round expects false at the end, and a session
    // left over from the sign-up before it could blur that.
    wf::auth::sign_out();
  }
}

TEST_F(CardWindowModules, SignInFailuresBecomeRecords) {
  auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
  auto w = window();
  ASSERT_TRUE(w);
  auto refused = call_bridge(*w, "sign_in", json::array({FakeBackend::kEmail, "wrong"}));
  // Two levels of success: the bridge call itself is answered, and the refusal travels inside the
  // result as ok false with a text the page can show. An exception would reach the page as a
  // failed call instead.
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.result["ok"], false);
  EXPECT_TRUE(refused.result["error"].is_string());
  EXPECT_NE(refused.result["error"], "");
  EXPECT_FALSE(w->gone());

  // With confirmation required, signing up succeeds but does not sign the user in, so the card
  // stays open where the same answer without confirmation closes it.
  fake.require_confirmation(true);
  EXPECT_EQ(call_bridge(*w, "sign_up", json::array({"later@example.com", "long-enough"})).result,
            (json{{"ok", true}, {"needsConfirmation", true}}));
  EXPECT_FALSE(w->gone());

  auto saved = wf::platform::services().http;
  // The client is swapped while the card is open and takes effect on the next call, so the bridge
  // methods must look up the service each time and not keep the one from opening.
  wf::platform::services().http = std::make_shared<UnreachableHttp>();
  // The transport error's own text, with its address, does not reach the page; all three methods
  // give this one sentence.
  const json unreachable = {{"ok", false}, {"error", "Could not reach the server. Check your connection."}};
  EXPECT_EQ(call_bridge(*w, "sign_in", json::array({"a@b.co", "password1"})).result, unreachable);
  EXPECT_EQ(call_bridge(*w, "sign_up", json::array({"a@b.co", "password1"})).result, unreachable);
  EXPECT_EQ(call_bridge(*w, "request_password_reset", json::array({"a@b.co"})).result, unreachable);
  wf::platform::services().http = saved;
  EXPECT_FALSE(w->gone());

  // Closed by other means without a session: false.
  w->close_by_other_means();
  ASSERT_TRUE(ready(result));
  EXPECT_FALSE(result.get());
}

TEST_F(CardWindowModules, SignInClosedOtherwiseWithASessionIsTrue) {
  // The session exists before the card opens and the page makes no call. The true at the end
  // therefore comes from asking, at closing time, whether anyone is signed in.
  fake.sign_in();
  auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
  auto w = window();
  ASSERT_TRUE(w);
  w->close_by_other_means();
  ASSERT_TRUE(ready(result));
  EXPECT_TRUE(result.get());
}

TEST_F(CardWindowModules, CloseDuringASignInSettlesFalseAndTheSessionIsKept) {
  // The delay holds back the backend's reply so that there is time to close the card while the
  // request is under way.
  fake.set_delay(wf::test::Endpoint::SignIn, 300ms);
  auto result = std::async(std::launch::async, wf::auth_window::show_sign_in);
  auto w = window();
  ASSERT_TRUE(w);
  // Called without blocking, since this thread still has to press close before the answer arrives.
  auto sign_in =
      wf::test::call_bridge_async(*w, "sign_in", json::array({FakeBackend::kEmail, FakeBackend::kPassword}));
  // Once the backend has the request, the close surely falls between request and reply. Without
  // this wait it could come before the sign-in had begun.
  ASSERT_TRUE(fake.wait_for(wf::test::Endpoint::SignIn, 1));
  call_bridge(*w, "close");
  ASSERT_TRUE(ready(result));
  // The result is fixed at the moment of closing. The sign-in still runs to its end and stores its
  // session, so a false from show_sign_in does not mean that nobody is signed in a moment later.
  EXPECT_FALSE(result.get());
  ASSERT_EQ(sign_in.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sign_in.get().result, (json{{"ok", true}}));
  EXPECT_TRUE(wf::auth::is_signed_in());
  EXPECT_TRUE(w->wait_closed());
}

// ---- popup ----

TEST_F(CardWindowModules, PopupPlacementFromTheFirstScreen) {
  // x is the screen width less the card's 460 and a margin of 24, and not below 0: 1280 - 484 =
  // 796, 1920 - 484 = 1436, and 400 - 484 is raised to 0. Without a usable screen the result is
  // 1436, as for a width of 1920. The last row has a screen but a failing query, so 796 would be
  // wrong there.
  struct Case {
    std::vector<wf::platform::Screen> screens;
    bool fail;
    int x;
  } cases[] = {{{{1280, 800}}, false, 796}, {{{1920, 1080}, {1280, 800}}, false, 1436},
               {{{400, 300}}, false, 0},    {{{484, 300}}, false, 0},
               {{}, false, 1436},           {{{1280, 800}}, true, 1436}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    toolkit->set_screens(c.screens);
    toolkit->fail_screens(c.fail);
    auto before = toolkit->created().size();
    auto result = std::async(std::launch::async, [] { return wf::popup::show_confirmation("a", "b"); });
    auto w = window(before + 1);
    ASSERT_TRUE(w);
    expect_card_spec(*w, "Wrenfold — Correction", 460, 280);
    ASSERT_TRUE(w->desc().position.has_value());
    EXPECT_EQ(*w->desc().position, (wf::platform::Point{c.x, 24}));
    w->close_by_other_means();
    ASSERT_TRUE(ready(result));
    // Closing the popup in some other way counts as a refusal, so no correction is applied without
    // an explicit accept.
    EXPECT_FALSE(result.get());
  }
}

TEST_F(CardWindowModules, PopupAcceptAndRejectDestroyTheWindow) {
  for (auto [method, accepted] : {std::pair{"accept", true}, std::pair{"reject", false}}) {
    SCOPED_TRACE(method);
    auto before = toolkit->created().size();
    auto result = std::async(std::launch::async, [] { return wf::popup::show_confirmation("teh", "the"); });
    auto w = window(before + 1);
    ASSERT_TRUE(w);
    // The call's own answer is null for both methods; the choice reaches the caller only through
    // the return value of show_confirmation.
    EXPECT_TRUE(call_bridge(*w, method).result.is_null());
    ASSERT_TRUE(ready(result));
    EXPECT_EQ(result.get(), accepted);
    EXPECT_TRUE(w->wait_closed());
  }
}

// A page can answer as soon as the window exists, before the task that created it has stored it.
TEST_F(CardWindowModules, EachCardWindowAnsweredBeforeItsCreationReturnsStillCloses) {
  // open runs the blocking or posting entry point of each card; method is the bridge call that
  // ends it.
  struct Case {
    const char* name;
    const char* method;
    std::function<void()> open;
  } cases[] = {
      {"popup accepted", "accept", [] { wf::popup::choose_correction(wf::word_diff::diffed("teh", "the")); }},
      {"popup rejected", "reject", [] { wf::popup::choose_correction(wf::word_diff::diffed("teh", "the")); }},
      {"sign-in closed", "close", [] { wf::auth_window::show_sign_in(); }},
      {"settings closed", "close", [] { wf::settings_window::open_settings(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers from inside the creation, when the module has no window to destroy yet. The close
    // has to be remembered and carried out once the window is stored, or it would stay on screen
    // with nobody waiting for it.
    toolkit->on_created([method = c.method](const std::shared_ptr<FakeWindow>& w) {
      EXPECT_TRUE(call_bridge(*w, method).ok);
    });
    auto before = toolkit->created().size();
    auto opened = std::async(std::launch::async, c.open);
    auto w = window(before + 1);
    // Removed before the first assertion that can leave the test, so windows created later are not
    // answered by this hook.
    toolkit->on_created(nullptr);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->wait_closed());
    ASSERT_TRUE(ready(opened));
  }
}

TEST_F(CardWindowModules, PopupPageCarriesTheDiffAndTheEscapedText) {
  // Holds what could break out of each place it is put in: a closing script tag, markup, quotes, a
  // template placeholder, backticks and a final backslash.
  const std::string corrected = "x </script><b>\"y\"</b> ${z} `q` \\";
  std::string html = wf::popup::_render_html("x y", corrected);
  EXPECT_NE(html.find("const CORRECTED = " + wf::card_frame::script_string(corrected) + ";"),
            std::string::npos);
  // The text appears twice in the page, once as a script string and once as the visible diff. This
  // check and the one for <b> below cover both, as each needs its own kind of escaping.
  EXPECT_EQ(html.find("</script><b>"), std::string::npos);
  EXPECT_NE(html.find("class=\"added\""), std::string::npos);
  EXPECT_EQ(html.find("<b>\"y\"</b>"), std::string::npos);
}

// ---- settings ----

TEST_F(CardWindowModules, SettingsOpensOnceAndAgainAfterClosing) {
  // open_settings returns without waiting for the window, so no extra thread is needed, and the
  // second call comes while the first window may still be in the making.
  wf::settings_window::open_settings();
  wf::settings_window::open_settings();
  auto w = window();
  ASSERT_TRUE(w);
  expect_card_spec(*w, "Wrenfold — Settings", 400, 660);
  // A second window would appear on the dispatcher thread, so its absence means something only
  // after some time has passed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(toolkit->created().size(), 1u);
  call_bridge(*w, "close");
  // The next opening has to come after the window is really gone; before that it could be taken
  // for a request to open a card that is already there.
  ASSERT_TRUE(w->wait_closed());
  wf::settings_window::open_settings();
  auto second = window(2);
  ASSERT_TRUE(second);
  second->close_by_other_means();
  ASSERT_TRUE(second->wait_closed());
}

// Creation is the one operation that fails, so the error arises inside the dispatcher's task,
// after open_settings has already returned to its caller.
class RefusingToolkit : public wf::platform::Toolkit {
 public:
  std::shared_ptr<wf::platform::Window> create_window(const wf::platform::WindowSpec&,
                                                      wf::platform::Bridge) override {
    throw wf::platform::WindowError("no display");
  }
  std::vector<std::shared_ptr<wf::platform::Window>> windows() override { return {}; }
  std::vector<wf::platform::Screen> screens() override { return {}; }
  void run(std::function<void()>) override {}
};

TEST_F(CardWindowModules, SettingsOpensAgainAfterAFailedCreation) {
  wf::test::OutputCapture out;
  wf::platform::services().toolkit = std::make_shared<RefusingToolkit>();
  wf::settings_window::open_settings();
  // The dispatcher catches the error, prints it and goes on working, which the next task relies
  // on.
  ASSERT_TRUE(out.wait_for("[Wrenfold] Webview dispatch error: no display\n"));
  // The message can appear while the failed task is still cleaning up. Once a later task has run,
  // that one is over and the toolkit can be swapped back.
  wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& done) { done(true); });
  wf::platform::services().toolkit = toolkit;
  // Opens only if the failed attempt cleared the mark that a settings window is open; otherwise
  // this call would be ignored like the second one in SettingsOpensOnceAndAgainAfterClosing.
  wf::settings_window::open_settings();
  auto w = window();
  ASSERT_TRUE(w);
  w->close_by_other_means();
  ASSERT_TRUE(w->wait_closed());
}

// Without a way to make windows with a page, each card window road opens nothing and has the
// toolkit tell the user, on every try; once windows can be made again, they open.
TEST_F(CardWindowModules, WithoutCardWindowsEachRoadTellsTheUserEveryTimeAndOpensNothing) {
  struct Road {
    const char* name;
    std::function<void()> open;
  };
  const Road roads[] = {
      {"sign-in", [] { EXPECT_FALSE(wf::auth_window::show_sign_in()); }},
      {"popup",
       [] {
         EXPECT_EQ(wf::popup::choose_correction(wf::word_diff::diffed("teh cat", "the cat")), std::nullopt);
       }},
      {"settings", [] { wf::settings_window::open_settings(); }},
  };
  wf::test::OutputCapture out;
  toolkit->set_pages_available(false);
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // The counter runs on over all the roads, so each one is judged by the difference. Two tries
    // must give two refusals: the user is told again and not just the first time.
    const std::size_t told = toolkit->pages_refused();
    // Called on this thread, unlike in the other tests: with no window to answer it, a road that
    // waited for a choice would hang here.
    road.open();
    road.open();
    EXPECT_EQ(toolkit->pages_refused() - told, 2u);
  }
  // Lets anything the roads may have posted run first, so that the empty list below is not just an
  // early look.
  wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& done) { done(true); });
  EXPECT_TRUE(toolkit->created().empty());
  EXPECT_EQ(out.text().find("dispatch error"), std::string::npos);
  toolkit->set_pages_available(true);
  wf::settings_window::open_settings();
  auto w = window();
  ASSERT_TRUE(w);
  w->close_by_other_means();
  ASSERT_TRUE(w->wait_closed());
}

TEST_F(CardWindowModules, SettingsOpensWithWhatTheLastHotkeyRegistrationRefused) {
  const auto store = wf::app_state::store();
  std::size_t opened = 0;
  // The first round has no refusal and the second has one, so the page is also seen to receive an
  // empty string and an empty list rather than nothing.
  for (const auto& refused : {std::vector<std::string>{}, std::vector<std::string>{"ctrl+alt+k"}}) {
    const std::string note = refused.empty() ? "" : "Correction hotkey: \"ctrl+alt+k\" is taken.";
    SCOPED_TRACE(note);
    // Set before opening, since the page receives the note and the list as constants when it is
    // rendered.
    store->set_hotkey_refusal({note, refused});
    wf::settings_window::open_settings();
    auto w = window(++opened);
    ASSERT_TRUE(w);
    const std::string& html = w->desc().html;
    EXPECT_NE(html.find("const INITIAL_HOTKEY_NOTE = " + wf::card_frame::script_string(note) + ";"),
              std::string::npos);
    EXPECT_NE(html.find(refused.empty() ? "const INITIAL_UNAVAILABLE = [];"
                                        : "const INITIAL_UNAVAILABLE = [\"ctrl+alt+k\"];"),
              std::string::npos);
    w->close_by_other_means();
    ASSERT_TRUE(w->wait_closed());
  }
}

TEST_F(CardWindowModules, SettingsShowWhatTheDesktopAsksOfTheUser) {
  auto store = wf::app_state::store();
  std::size_t opened = 0;
  // This note goes into the page's markup, not into a script, so quotes and brackets become HTML
  // entities. Without a note the element is still there but hidden.
  const struct {
    std::string note;
    std::string shown;  // the note's element as the page has it
  } cases[] = {
      {"", "<div class=\"desktop-note no-drag\" id=\"desktop-note\" hidden></div>"},
      {"GNOME asks whether Wrenfold may control the keyboard (\"remote interaction\") & <remembers>.",
       "<div class=\"desktop-note no-drag\" id=\"desktop-note\">GNOME asks whether Wrenfold may control the "
       "keyboard (&quot;remote interaction&quot;) &amp; &lt;remembers&gt;.</div>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    store->set_desktop_note(c.note);
    wf::settings_window::open_settings();
    auto w = window(++opened);
    ASSERT_TRUE(w);
    EXPECT_NE(w->desc().html.find(c.shown), std::string::npos);
    w->close_by_other_means();
    ASSERT_TRUE(w->wait_closed());
  }
  store->set_desktop_note("");
}

TEST_F(CardWindowModules, SettingsBridgeMethods) {
  const auto store = wf::app_state::store();
  store->set_correction_mode("auto");
  store->set_voice_auto_fix(true);
  // A combination with a quote and a bracket shows that the stored value is escaped where the page
  // displays it.
  store->set_hotkey_check("ctrl+\"<x>");
  std::atomic<int> hook{0};
  // Counts how often the hotkeys would be registered again. It is set after the stored values
  // above, so those do not count.
  store->set_on_hotkeys_changed([&] { ++hook; });
  wf::settings_window::open_settings();
  auto w = window();
  ASSERT_TRUE(w);
  EXPECT_NE(w->desc().html.find("ctrl+&quot;&lt;x&gt;"), std::string::npos);
  EXPECT_NE(w->desc().html.find("const INITIAL_MODE = \"auto\";"), std::string::npos);
  EXPECT_NE(w->desc().html.find("const INITIAL_VOICE_AUTO_FIX = true;"), std::string::npos);
  // The backend is on this computer (the fake on 127.0.0.1): the page says so by the model names.
  EXPECT_NE(w->desc().html.find("All of it runs on this computer: no text leaves it."), std::string::npos);

  wf::test::OutputCapture out;
  call_bridge(*w, "set_mode", json::array({"confirm"}));
  EXPECT_EQ(store->correction_mode(), "confirm");
  EXPECT_TRUE(out.wait_for("[Penmoor] Mode set to: confirm\n"));
  // Returns the state after the switch: it starts at true, so the first call gives false and the
  // second true.
  EXPECT_EQ(call_bridge(*w, "toggle_voice_auto_fix").result, false);
  EXPECT_TRUE(out.wait_for("[Penmoor] Voice auto-fix offer: OFF\n"));
  EXPECT_EQ(call_bridge(*w, "toggle_voice_auto_fix").result, true);
  EXPECT_TRUE(out.wait_for("[Penmoor] Voice auto-fix offer: ON\n"));
  EXPECT_EQ(call_bridge(*w, "get_usage_summary").result, "Not signed in.");

  // correction_mode is a setting but not a hotkey, so this call must be ignored. If it recorded,
  // it would take the one combination pushed below and overwrite the mode.
  call_bridge(*w, "record_hotkey", json::array({"correction_mode", "Sneaky"}));
  call_bridge(*w, "record_hotkey", json::array({"hotkey_check", "Text correction"}));
  keyboard->push("ctrl+alt+k");
  ASSERT_TRUE(out.wait_for("[Penmoor] Text correction hotkey set to: ctrl+alt+k\n"));
  // The window keeps every script it was sent, so the counts grow through the test. A finished
  // recording adds two, the value and then the note; a failed capture adds only the value.
  EXPECT_TRUE(wait_until([&] { return w->scripts().size() == 2; }));
  EXPECT_EQ(w->scripts().at(0), "setHotkeyValue(\"hotkey_check\", \"ctrl+alt+k\");");
  EXPECT_EQ(w->scripts().at(1), "setHotkeyNote(\"\", []);");
  EXPECT_EQ(store->hotkey_check(), "ctrl+alt+k");
  EXPECT_EQ(hook, 1);

  call_bridge(*w, "record_hotkey", json::array({"hotkey_voice", "Voice question"}));
  // A leading "!" makes the fake capture fail with the rest as its message.
  keyboard->push("!no key");
  ASSERT_TRUE(out.wait_for("[Penmoor] Hotkey capture failed: no key\n"));
  EXPECT_TRUE(wait_until([&] { return w->scripts().size() == 3; }));
  // The page shows a recording state meanwhile, so after a failure it has to be sent the stored
  // combination again.
  EXPECT_EQ(w->scripts().at(2), "setHotkeyValue(\"hotkey_voice\", " +
                                    wf::card_frame::script_string(store->hotkey_voice()) + ");");
  EXPECT_EQ(hook, 1);

  // The re-registration could not take the other combination: the recorded one is shown all the
  // same, and the page is told which one another program holds.
  store->set_on_hotkeys_changed([&] {
    // Counted before the throw, so the failed registration still raises the number to 2 below.
    ++hook;
    throw wf::platform::HotkeysUnavailable("Correction hotkey: \"ctrl+alt+k\" is taken.", {"ctrl+alt+k"});
  });
  call_bridge(*w, "record_hotkey", json::array({"hotkey_voice", "Voice question"}));
  keyboard->push("ctrl+alt+m");
  ASSERT_TRUE(out.wait_for("[Wrenfold] Hotkey not available: Correction hotkey: \"ctrl+alt+k\" is taken.\n"));
  EXPECT_TRUE(wait_until([&] { return w->scripts().size() == 5; }));
  EXPECT_EQ(w->scripts().at(3), "setHotkeyValue(\"hotkey_voice\", \"ctrl+alt+m\");");
  EXPECT_EQ(w->scripts().at(4),
            "setHotkeyNote(\"Correction hotkey: \\\"ctrl+alt+k\\\" is taken.\", [\"ctrl+alt+k\"]);");
  // The new combination stays stored although the registration threw: the refusal concerned the
  // other hotkey, and what the user recorded is kept.
  EXPECT_EQ(store->hotkey_voice(), "ctrl+alt+m");
  EXPECT_EQ(hook, 2);
  EXPECT_EQ(store->correction_mode(), "confirm");  // the refused name changed nothing

  // A settings file that cannot be written: each change is undone, and the page shows what the
  // file still holds.
  const auto settings = store->settings_path();
  std::filesystem::remove(settings);
  // A folder that is not empty now stands where the file belongs, so saving fails without any
  // change to permissions.
  std::filesystem::create_directories(settings / "in-the-way");
  // The answer is the mode in force, not the one asked for, so the page falls back to "confirm" by
  // itself. In the same way the toggle below returns true, the value it had before.
  EXPECT_EQ(call_bridge(*w, "set_mode", json::array({"auto"})).result, "confirm");
  EXPECT_EQ(call_bridge(*w, "toggle_voice_auto_fix").result, true);
  call_bridge(*w, "record_hotkey", json::array({"hotkey_check", "Text correction"}));
  keyboard->push("ctrl+alt+j");
  EXPECT_TRUE(wait_until([&] { return w->scripts().size() == 7; }));
  EXPECT_EQ(w->scripts().at(5), "setHotkeyValue(\"hotkey_check\", \"ctrl+alt+k\");");
  EXPECT_EQ(w->scripts().at(6), "setHotkeyNote(\"The new combination could not be saved.\", []);");
  EXPECT_EQ(store->hotkey_check(), "ctrl+alt+k");
  // The save comes before the registration, so a combination that could not be stored does not
  // reach the hook.
  EXPECT_EQ(hook, 2);  // nothing registered again
  std::filesystem::remove_all(settings);
  w->close_by_other_means();
  ASSERT_TRUE(w->wait_closed());
}

TEST_F(CardWindowModules, RecordedCombinationsThatCannotBeHotkeysKeepTheOldOne) {
  const auto store = wf::app_state::store();
  store->set_hotkey_check("ctrl+alt+d");
  store->set_hotkey_voice("ctrl+alt+v");
  std::atomic<int> hook{0};
  store->set_on_hotkeys_changed([&] { ++hook; });
  wf::settings_window::open_settings();
  auto w = window();
  ASSERT_TRUE(w);
  struct Case {
    const char* recorded;
    const char* note;  // shown on the page; empty: Escape, which cancels silently
    const char* log;
  };
  // A lone key and shift with a key are refused because they would fire during normal typing. The
  // last row clashes with the voice hotkey set above. A null log means that the output is not
  // checked for that row.
  const Case cases[] = {
      {"esc", "", "[Penmoor] Text correction hotkey unchanged: recording cancelled.\n"},
      {"k", "k was not taken: a hotkey needs ctrl, alt or windows.",
       "[Penmoor] Text correction hotkey unchanged: k was not taken: a hotkey needs ctrl, alt or windows.\n"},
      {"shift+f5", "shift+f5 was not taken: a hotkey needs ctrl, alt or windows.", nullptr},
      {"ctrl+alt+v", "ctrl+alt+v is already the voice question hotkey.", nullptr},
  };
  // The window stays open over all rounds and its scripts add up, so each round looks at the two
  // that follow this count.
  std::size_t scripts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    // A new capture for each round, so a line from an earlier recording cannot satisfy the check.
    wf::test::OutputCapture out;
    call_bridge(*w, "record_hotkey", json::array({"hotkey_check", "Text correction"}));
    keyboard->push(c.recorded);
    ASSERT_TRUE(wait_until([&] { return w->scripts().size() == scripts + 2; }));
    // A refused combination is answered with the old one, which takes the page out of its
    // recording state.
    EXPECT_EQ(w->scripts().at(scripts), "setHotkeyValue(\"hotkey_check\", \"ctrl+alt+d\");");
    EXPECT_EQ(w->scripts().at(scripts + 1),
              "setHotkeyNote(" + wf::card_frame::script_string(c.note) + ", []);");
    scripts += 2;
    if (c.log) {
      EXPECT_TRUE(out.wait_for(c.log)) << out.text();
    }
    EXPECT_EQ(store->hotkey_check(), "ctrl+alt+d");
    EXPECT_EQ(hook, 0);
  }
  // Any of ctrl, alt and windows makes a hotkey, shift beside them too.
  for (const char* taken : {"alt+shift+k", "windows+k", "ctrl+esc"}) {
    // ctrl+esc is taken although esc alone cancels: Escape is special only without a modifier.
    SCOPED_TRACE(taken);
    call_bridge(*w, "record_hotkey", json::array({"hotkey_check", "Text correction"}));
    keyboard->push(taken);
    ASSERT_TRUE(wait_until([&] { return w->scripts().size() == scripts + 2; }));
    EXPECT_EQ(w->scripts().at(scripts),
              "setHotkeyValue(\"hotkey_check\", " + wf::card_frame::script_string(taken) + ");");
    scripts += 2;
    EXPECT_EQ(store->hotkey_check(), taken);
  }
  // One registration for each of the three accepted combinations, and none for the four refused
  // before them.
  EXPECT_EQ(hook, 3);
  w->close_by_other_means();
  ASSERT_TRUE(w->wait_closed());
}

}  // namespace

namespace {

// Reports off as unset rather than as a state of its own. The flag is atomic because the bridge
// call and the test may touch it from different threads.
class SwitchedAutostart : public wf::platform::Autostart {
 public:
  State state() override { return on ? State::on : State::unset; }
  void set(bool value) override { on = value; }
  std::atomic<bool> on{false};
};

}  // namespace

TEST_F(CardWindowModules, SettingsEditTheNeverChangeListAndStartAtLogin) {
  auto autostart = std::make_shared<SwitchedAutostart>();
  wf::platform::services().autostart = autostart;
  // The list is shared by the whole program. After this reset list() hands out a fresh one,
  // without entries from other tests.
  wf::never_change::use_list(nullptr);
  wf::never_change::list()->add("a</script>b");
  const auto settings_path = wf::app_state::store()->settings_path();
  wf::settings_window::open_settings();
  auto w = window();
  ASSERT_TRUE(w);
  // The list reaches the page script escaped; the switch shows the system's state.
  EXPECT_NE(w->desc().html.find("const INITIAL_NEVER_CHANGE = [\"a\\u003c/script>b\"];"), std::string::npos);
  EXPECT_NE(w->desc().html.find("const INITIAL_START_AT_LOGIN = false;"), std::string::npos);

  wf::test::OutputCapture out;
  // The input is split at commas and spaces and empty pieces are dropped. The second "wrenfold"
  // differs only in case from a word already there, so it is skipped and the first spelling stays.
  EXPECT_EQ(call_bridge(*w, "add_never_change_word", json::array({" Wrenfold,  Zo\u00eb wrenfold "})).result,
            json({{"words", json::array({"a</script>b", "Wrenfold", "Zo\u00eb"})}, {"note", ""}}));
  EXPECT_TRUE(out.wait_for("[Wrenfold] Never change: added \"Zo\u00eb\"\n"));
  EXPECT_EQ(call_bridge(*w, "remove_never_change_word", json::array({"a</script>b"})).result,
            json::array({"Wrenfold", "Zo\u00eb"}));
  // Removing a word that is not there is no error; the answer is the unchanged list.
  EXPECT_EQ(call_bridge(*w, "remove_never_change_word", json::array({"absent"})).result,
            json::array({"Wrenfold", "Zo\u00eb"}));
  // An argument that is not a string adds nothing and gives no note, while a word that is too long
  // is refused with a reason the page can show.
  EXPECT_EQ(call_bridge(*w, "add_never_change_word", json::array({42})).result,
            json({{"words", json::array({"Wrenfold", "Zo\u00eb"})}, {"note", ""}}));
  EXPECT_EQ(call_bridge(*w, "add_never_change_word", json::array({std::string(200, 'x')})).result,
            json({{"words", json::array({"Wrenfold", "Zo\u00eb"})},
                  {"note", "That word is too long for the list."}}));
  // One word to a line in the order they were added, with a newline after the last. The removed
  // entry is gone from the file too.
  EXPECT_EQ(wf::test::read_file(appdata.path() / "Wrenfold" / "never_change.txt"), "Wrenfold\nZo\u00eb\n");
  EXPECT_FALSE(std::filesystem::exists(settings_path));  // settings.json is not touched

  // The answer is the state after the switch, and the check below it confirms that the system's
  // own setting was changed and not just a copy in the page.
  EXPECT_EQ(call_bridge(*w, "toggle_start_at_login").result, true);
  EXPECT_TRUE(autostart->on);
  EXPECT_EQ(call_bridge(*w, "toggle_start_at_login").result, false);
  EXPECT_TRUE(out.wait_for("[Wrenfold] Start at login: OFF\n"));
  w->close_by_other_means();
  ASSERT_TRUE(w->wait_closed());

  // Without start at login on this platform the page hides the switch.
  wf::platform::services().autostart.reset();
  wf::settings_window::open_settings();
  auto second = window(2);
  ASSERT_TRUE(second);
  EXPECT_NE(second->desc().html.find("const INITIAL_START_AT_LOGIN = null;"), std::string::npos);
  second->close_by_other_means();
  ASSERT_TRUE(second->wait_closed());
  wf::never_change::use_list(nullptr);
}

TEST_F(CardWindowModules, PopupShowsTheStartOfAVeryLongAddedRunAndPastesAllOfIt) {
  std::string corrected = "keep this";
  // Adds 1200 words, w0 to w1199. The popup shows the first 500, up to w499, and gives the other
  // 700 as a number.
  for (int i = 0; i < 1200; ++i) corrected += " w" + std::to_string(i);
  const std::string html = wf::popup::_render_choice_html("keep this", corrected);
  EXPECT_NE(html.find(" w499 <span class=\"more\">\u2026 and 700 more words</span></span>"),
            std::string::npos);
  EXPECT_EQ(html.find(" w500"), std::string::npos);
  // A run that fits is shown whole, without the count.
  EXPECT_EQ(wf::popup::_render_choice_html("a", "a b c").find("more words"), std::string::npos);

  auto before = toolkit->created().size();
  // Captures corrected by reference. That works because corrected is declared earlier, so it
  // outlives the future, whose destructor waits for the task.
  auto result = std::async(std::launch::async, [&] {
    return wf::popup::choose_correction(wf::word_diff::diffed("keep this", corrected));
  });
  auto w = window(before + 1);
  ASSERT_TRUE(w);
  // The one argument is an empty list of refused changes, so everything is taken, including the
  // words the popup did not show.
  EXPECT_TRUE(call_bridge(*w, "accept", json::array({json::array()})).ok);
  ASSERT_TRUE(ready(result));
  EXPECT_EQ(result.get(), corrected);
  EXPECT_TRUE(w->wait_closed());
}

TEST_F(CardWindowModules, PopupMarksEachChangeAndPastesOnlyTheTakenOnes) {
  // Neighbouring changed words form one change, so "recieve teh" is taken or refused as a whole.
  // The added "now" has nothing to strike out and carries a "+" as placeholder.
  const std::string html = wf::popup::_render_choice_html("I recieve teh <b>", "I receive the <b> now");
  EXPECT_EQ(
      html,
      "I <span class=\"change\" data-change=\"0\" tabindex=\"0\" role=\"button\" aria-pressed=\"false\">"
      "<span class=\"removed\">recieve teh</span> <span class=\"added\">receive the</span></span> &lt;b&gt; "
      "<span class=\"change\" data-change=\"1\" tabindex=\"0\" role=\"button\" aria-pressed=\"false\">"
      "<span class=\"added\">now</span><span class=\"placeholder\" aria-hidden=\"true\">+</span></span> ");
  // The first argument lists the numbers of the refused changes. In the fourth row 7 and -1 name
  // no change and "x" is no number, so only 0 counts: the misspelling stays and "now" is added.
  // The double space after "I" survives in every row, since the text between changes is pasted as
  // it was.
  struct Case {
    json args;
    std::optional<std::string> pasted;
  } cases[] = {
      {json::array(), "I  receive the <b> now"},                                // no list: all taken
      {json::array({json::array({1})}), "I  receive the <b>"},                  // the insertion refused
      {json::array({json::array({0, 1})}), "I  recieve teh <b>"},               // all refused: the original
      {json::array({json::array({7, -1, "x", 0})}), "I  recieve teh <b> now"},  // odd entries ignored
      {json::array({"not a list"}), "I  receive the <b> now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto before = toolkit->created().size();
    auto result = std::async(std::launch::async, [] {
      return wf::popup::choose_correction(
          wf::word_diff::diffed("I  recieve teh <b>", "I  receive the <b> now"));
    });
    auto w = window(before + 1);
    ASSERT_TRUE(w);
    EXPECT_TRUE(call_bridge(*w, "accept", c.args).ok);
    ASSERT_TRUE(ready(result));
    EXPECT_EQ(result.get(), c.pasted);
    EXPECT_TRUE(w->wait_closed());
  }
  auto before = toolkit->created().size();
  auto kept = std::async(std::launch::async,
                         [] { return wf::popup::choose_correction(wf::word_diff::diffed("teh", "the")); });
  auto w = window(before + 1);
  ASSERT_TRUE(w);
  // Returns what would be pasted with change 0 refused and leaves the popup open, so the reject
  // below still decides. Rejecting gives no text at all, unlike accepting with every change
  // refused, which gives the original text.
  EXPECT_EQ(call_bridge(*w, "chosen_text", json::array({json::array({0})})).result, "teh");
  EXPECT_TRUE(call_bridge(*w, "reject").ok);
  ASSERT_TRUE(ready(kept));
  EXPECT_EQ(kept.get(), std::nullopt);
  EXPECT_TRUE(w->wait_closed());
}
