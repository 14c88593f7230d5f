// SPDX-License-Identifier: GPL-3.0-or-later
// Page logic of the three card windows in a real WebKit view, with a recording bridge in place of
// the native side: modes, validation, what reaches the bridge, button texts, drag batching, keys
// and values that must stay literal.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "desktop/gtk_env.h"
#include "windows/card_frame.h"
#include "windows/popup.h"

using nlohmann::json;
using wf::test::eval;
using wf::test::eval_until;
using wf::test::RecordingBridge;
using namespace std::chrono_literals;

namespace {

// Script helpers defined in every page under test.
const std::string kHelpers = R"JS(
  const fire = (el, type, x, y) => el.dispatchEvent(new MouseEvent(type, {
      bubbles: true, cancelable: true, screenX: x, screenY: y, clientX: x, clientY: y, button: 0 }));
  const frames = (n) => new Promise((resolve) => {
    const step = () => (n-- <= 0 ? resolve() : requestAnimationFrame(step));
    requestAnimationFrame(step);
  });
  const key = (k) => document.activeElement.dispatchEvent(
      new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
)JS";

// The helpers and the body become one async function body, so a test body may use await, and its
// own const names are gone by the next call. It must not declare fire, frames or key again, since
// a second const of the same name in one scope is a syntax error.
json run(wf::platform::Window& w, const std::string& body) {
  return eval(w, kHelpers + body);
}

// One open card window together with its recording bridge. The bridge is declared before the
// window because members are built in declaration order: the constructor body needs a finished
// bridge to hand to open_page. On the way out the destructor body closes the window while both
// members still exist.
struct Page {
  RecordingBridge bridge;
  std::shared_ptr<wf::platform::Window> window;
  Page(std::vector<std::string> methods, const std::string& html, int width, int height)
      : bridge(std::move(methods)) {
    window = wf::test::open_page(html, bridge.bridge(), width, height);
  }
  // Closing the window here rather than at the end of a test means it is also closed when an
  // ASSERT returns early, so a failed test leaves no card window on the screen for the next one.
  ~Page() { wf::card_frame::destroy_quietly(window); }
  json js(const std::string& body) { return run(*window, body); }
};

// Runs the body in the page again on each poll until its result equals want, or gives false once
// the default five seconds are over. The body should therefore only read: a click inside it would
// be repeated. It is for changes that arrive later than the script that caused them, such as a
// bridge answer.
bool wait_until_eq(Page& p, const std::string& body, const json& want) {
  return wf::test::wait_until([&] { return p.js(body) == want; });
}

const std::vector<std::string> kAuthMethods = {"drag_by", "close", "sign_in", "sign_up",
                                               "request_password_reset"};

// The framework builds a new fixture object for each test, so each TEST_F below starts with a
// newly opened window in signin mode, an empty call record and no scripted answers left by another
// test.
class SignInPage : public ::testing::Test {
 protected:
  // The value of initial_mode carries its own double quotes, so what is filled in is a complete
  // script string and not a bare word.
  Page page{kAuthMethods, wf::card_frame::render_page("signin.html", {{"initial_mode", "\"signin\""}}), 400,
            440};
  // Reads the whole visible state in one evaluation, so the fields belong to the same moment. An
  // element counts as shown when it lacks the hidden attribute and its own computed display is not
  // none; its ancestors are not looked at. A message that is not shown comes back as null whatever
  // text it still holds, while messageClass is given in both cases.
  json state() {
    return page.js(R"JS(
      const $ = (id) => document.getElementById(id);
      const shown = (el) => !el.hidden && getComputedStyle(el).display !== "none";
      return { heading: $("heading").textContent, sub: $("subheading").textContent,
               submit: $("submit").textContent, disabled: $("submit").disabled,
               tabs: shown($("tabs")), signinActive: $("tab-signin").classList.contains("active"),
               signupActive: $("tab-signup").classList.contains("active"),
               password: shown($("password-field")), forgot: shown($("forgot-row")),
               back: shown($("back-row")), message: shown($("message")) ? $("message").textContent : null,
               messageClass: $("message").className };)JS");
  }
};

// One step of a walk through the modes. The rows run in a single page, each starting from the mode
// the row before it left, so moving or removing a row changes what the next one tests.
struct ModeCase {
  const char* click;  // element id clicked first ("" for none)
  const char* heading;
  const char* sub;
  const char* submit;
  bool tabs, signin_active, signup_active, password, forgot, back;
};

// Opens its own page instead of using the fixture, which starts in signin mode. Nothing is clicked
// first: the texts and the active tab must already be those of signup when the page has loaded.
TEST(SignInFirstStart, OpensOnCreatingAnAccount) {
  Page page{kAuthMethods, wf::card_frame::render_page("signin.html", {{"initial_mode", "\"signup\""}}), 400,
            440};
  EXPECT_EQ(page.js("return document.getElementById('heading').textContent;"), "Create your account");
  EXPECT_EQ(page.js("return document.getElementById('submit').textContent;"), "Sign up");
  EXPECT_EQ(page.js("return document.getElementById('tab-signup').classList.contains('active');"), true);
}

TEST_F(SignInPage, ModesShowTheirTextsAndControls) {
  // The walk is signin as opened, signup, signin again, forgot, then back to signin. The first,
  // third and last rows expect the same state, so a control that forgot hides and back does not
  // restore fails in the last row.
  const ModeCase cases[] = {
      {"", "Welcome back", "Sign in to your Wrenfold account.", "Sign in", true, true, false, true, true,
       false},
      {"tab-signup", "Create your account", "Free to start — upgrade any time.", "Sign up", true, false, true,
       true, false, false},
      {"tab-signin", "Welcome back", "Sign in to your Wrenfold account.", "Sign in", true, true, false, true,
       true, false},
      {"forgot", "Reset your password", "We'll email you a link to set a new one.", "Send reset link", false,
       false, false, false, false, true},
      {"back", "Welcome back", "Sign in to your Wrenfold account.", "Sign in", true, true, false, true, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.click);
    // An empty id means no click, so the first row checks the page exactly as it opened. The click
    // is made by script, which works whether or not the element is displayed.
    if (*c.click) page.js(std::string("document.getElementById('") + c.click + "').click();");
    json s = state();
    EXPECT_EQ(s["heading"], c.heading);
    EXPECT_EQ(s["sub"], c.sub);
    EXPECT_EQ(s["submit"], c.submit);
    EXPECT_EQ(s["tabs"], c.tabs);
    EXPECT_EQ(s["signinActive"], c.signin_active);
    EXPECT_EQ(s["signupActive"], c.signup_active);
    EXPECT_EQ(s["password"], c.password);
    EXPECT_EQ(s["forgot"], c.forgot);
    EXPECT_EQ(s["back"], c.back);
  }
}

// A refused sign_in puts an error on the page first, so that the switch to signup has something to
// clear. Both the text and the error class must go, while the email and password typed before the
// switch stay in their fields.
TEST_F(SignInPage, SwitchingModesKeepsTypedValuesAndHidesTheMessage) {
  page.bridge.answer("sign_in", [](const json&) {
    return json{{"ok", false}, {"error", "Invalid login credentials"}};
  });
  page.js(R"JS(document.getElementById("email").value = "ann@example.com";
               document.getElementById("password").value = "secret-pass";
               document.getElementById("submit").click();)JS");
  // The answer travels back from the native side after the click has returned, so the message is
  // polled for. Reading state() straight after the click could still find it hidden.
  ASSERT_TRUE(eval_until(*page.window, "!document.getElementById('message').hidden"));
  EXPECT_EQ(state()["message"], "Invalid login credentials");
  EXPECT_EQ(state()["messageClass"], "message error");
  page.js("document.getElementById('tab-signup').click();");
  json s = state();
  EXPECT_TRUE(s["message"].is_null());
  EXPECT_EQ(s["messageClass"], "message");
  EXPECT_EQ(
      page.js("return [document.getElementById('email').value, document.getElementById('password').value];"),
      json::array({"ann@example.com", "secret-pass"}));
}

// Submits with the password missing in signin, then in signup, and finally in forgot, where the
// field is not needed. Only the last submit may reach the bridge, and it carries the email alone.
// The second half repeats the idea with a password that is present but too short.
TEST_F(SignInPage, PasswordIsRequiredFromTheFirstDisplayButNotInForgot) {
  page.js(R"JS(document.getElementById("email").value = "ann@example.com";
               document.getElementById("submit").click();)JS");
  EXPECT_EQ(page.js("return document.getElementById('password').validity.valueMissing;"), true);
  // The password is still empty here, so the submit in signup must be stopped as well; the check
  // that sign_up was never called comes further down, after the reset request has arrived.
  page.js("document.getElementById('tab-signup').click(); document.getElementById('submit').click();");
  page.js(
      "document.getElementById('tab-signin').click(); document.getElementById('forgot').click();"
      "document.getElementById('submit').click();");
  ASSERT_TRUE(page.bridge.wait_for("request_password_reset"));
  // Bridge calls arrive on worker threads, so a wrong sign_in or sign_up might be recorded
  // slightly after the reset request. The pause gives it time to appear before the lists are
  // checked for being empty.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(page.bridge.calls("sign_in").empty());
  EXPECT_TRUE(page.bridge.calls("sign_up").empty());
  EXPECT_EQ(page.bridge.calls("request_password_reset").at(0).args, json::array({"ann@example.com"}));

  // A password too short for signing in, typed before switching to forgot, blocks nothing there,
  // and still counts once back in signin.
  page.bridge.clear();
  // The text is inserted as an edit instead of being assigned to value, because browsers apply a
  // minimum length only to text changed by editing; an assigned value would not be tooShort. The
  // field needs the focus first, since the insertion goes to the focused element. The click on
  // back leaves the forgot mode of the previous step.
  page.js(R"JS(document.getElementById("back").click();
               const p = document.getElementById("password");
               p.focus();
               document.execCommand("insertText", false, "short");)JS");
  ASSERT_EQ(page.js("return document.getElementById('password').validity.tooShort;"), true);
  page.js("document.getElementById('forgot').click(); document.getElementById('submit').click();");
  ASSERT_TRUE(page.bridge.wait_for("request_password_reset"));
  // Back in signin the five characters of the password are too short again, so this submit must
  // send nothing. The value is read at the end to show that the trip through forgot neither
  // cleared nor changed it.
  page.js("document.getElementById('back').click(); document.getElementById('submit').click();");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(page.bridge.calls("sign_in").empty());
  EXPECT_EQ(page.js("return document.getElementById('password').value;"), "short");
}

TEST_F(SignInPage, MalformedEmailSendsNothing) {
  page.js(R"JS(document.getElementById("email").value = "not-an-address";
               document.getElementById("password").value = "secret-pass";
               document.getElementById("submit").click();)JS");
  // There is no event to wait for when nothing should happen, so the test allows 150 ms and then
  // looks at the calls of all methods together. The typeMismatch check afterwards ties the silence
  // to the address and not to some other reason.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(page.bridge.calls().empty());
  EXPECT_EQ(page.js("return document.getElementById('email').validity.typeMismatch;"), true);
}

// Here requestSubmit starts the form's validation and submit event without a click on the button.
// Of the two values only the email loses its outer spaces; the password must arrive with two
// spaces at each end, because they may be part of it.
TEST_F(SignInPage, EmailIsTrimmedAndPasswordSentAsTyped) {
  page.js(R"JS(const e = document.getElementById("email");
               e.value = "  ann@example.com ";
               document.getElementById("password").value = "  spaced pass  ";
               document.getElementById("form").requestSubmit();)JS");
  ASSERT_TRUE(page.bridge.wait_for("sign_in"));
  EXPECT_EQ(page.bridge.calls("sign_in").at(0).args, json::array({"ann@example.com", "  spaced pass  "}));
}

// One call with its scripted answer and what the page shows for it: busy is the button text while
// the call is held, idle the text afterwards. A null message means that no message is visible, and
// style is the full class attribute of the message element, not one class among several.
struct CallCase {
  const char* mode_click;  // "" for signin
  const char* method;
  const char* busy;
  const char* idle;
  json record;
  const char* message;  // null: no message
  const char* style;
};

TEST_F(SignInPage, ButtonTextDuringACallAndTheAnswerShown) {
  // Two rows differ from their neighbours in a single value. An empty error text must give the
  // general message instead of an empty box, and a sign_up that needs no confirmation must show no
  // message at all.
  const CallCase cases[] = {
      {"",
       "sign_in",
       "Signing in...",
       "Sign in",
       {{"ok", false}, {"error", "Invalid login credentials"}},
       "Invalid login credentials",
       "message error"},
      {"",
       "sign_in",
       "Signing in...",
       "Sign in",
       {{"ok", false}, {"error", ""}},
       "Something went wrong.",
       "message error"},
      {"tab-signup",
       "sign_up",
       "Signing up...",
       "Sign up",
       {{"ok", true}, {"needsConfirmation", true}},
       "Check your email to confirm your account, then sign in.",
       "message success"},
      {"tab-signup",
       "sign_up",
       "Signing up...",
       "Sign up",
       {{"ok", true}, {"needsConfirmation", false}},
       nullptr,
       "message"},
      {"forgot",
       "request_password_reset",
       "Sending...",
       "Send reset link",
       {{"ok", true}},
       "Check your email for a reset link. Once you've set a new password there, come back and sign in here.",
       "message success"},
      {"forgot",
       "request_password_reset",
       "Sending...",
       "Send reset link",
       {{"ok", false}, {"error", "Could not reach the server. Check your connection."}},
       "Could not reach the server. Check your connection.",
       "message error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.record.dump());
    // The record is emptied so that wait_for counts this row's call and not an earlier one of the
    // same method; sign_in, for example, is used by the first two rows.
    page.bridge.clear();
    // Rows start from signin whatever mode the previous one ended in. Switching modes also hides
    // the old message, so a message found later belongs to this row's answer.
    page.js("document.getElementById('tab-signin').click();");
    if (*c.mode_click) page.js(std::string("document.getElementById('") + c.mode_click + "').click();");
    json record = c.record;
    page.bridge.answer(c.method, [record](const json&) { return record; });
    // Held before the click, so the answer cannot come back before the busy text and the disabled
    // button have been read. Without the hold the page could be idle again by the time state()
    // runs.
    page.bridge.hold(c.method);
    page.js(R"JS(document.getElementById("email").value = "ann@example.com";
                 document.getElementById("password").value = "secret-pass";
                 document.getElementById("submit").click();)JS");
    ASSERT_TRUE(page.bridge.wait_for(c.method));
    json busy = state();
    EXPECT_EQ(busy["submit"], c.busy);
    EXPECT_EQ(busy["disabled"], true);
    page.bridge.release(c.method);
    // The button being enabled again is the sign that the answer has been handled. Waiting for a
    // message instead would not work for the row whose answer shows none.
    ASSERT_TRUE(eval_until(*page.window, "!document.getElementById('submit').disabled"));
    json after = state();
    EXPECT_EQ(after["submit"], c.idle);
    if (c.message == nullptr) {
      EXPECT_TRUE(after["message"].is_null());
    } else {
      EXPECT_EQ(after["message"], c.message);
    }
    EXPECT_EQ(after["messageClass"], c.style);
  }
}

TEST_F(SignInPage, CloseMarkCallsClose) {
  page.js("document.getElementById('close').click();");
  ASSERT_TRUE(page.bridge.wait_for("close"));
}

// Presses on `target`, moves by each step, waits for frames, releases; returns drag_by calls.
std::vector<json> drag(Page& p, const std::string& target, const std::string& moves) {
  // Old calls are dropped so that the result describes this drag alone. Target is a script
  // expression and moves are script statements; both are pasted into the body, so moves can use
  // fire and frames.
  p.bridge.clear();
  // The press is at 100, 100, so a move to 103, 99 is a step of 3, -1. The wait for frames lets a
  // batched move be sent before the release. The release is at 0, 0, far from the last move, so a
  // page that took its position for movement would add a large step to the result.
  p.js("const t = " + target + "; fire(t, 'mousedown', 100, 100);" + moves +
       " await frames(3); fire(document, 'mouseup', 0, 0); await frames(2);");
  std::this_thread::sleep_for(100ms);
  // Calls run on worker threads of their own, so their arrival order is not fixed.
  std::vector<json> out;
  for (auto& c : p.bridge.calls("drag_by")) out.push_back(c.args);
  // JSON arrays compare element by element, which gives the calls a fixed order whatever their
  // arrival. Expected lists must be written in that order too: a step of -1, 0 stands before 1, 0.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SignInPage, DragBatchesPerFrameAndSkipsExcludedElements) {
  const std::string heading = "document.getElementById('heading')";
  // Both moves happen in one script run, so they fall into the same frame. One step right and one
  // step left add up to 0, 0, and a batch without net movement must not be sent.
  EXPECT_TRUE(
      drag(page, heading, "fire(document, 'mousemove', 101, 100); fire(document, 'mousemove', 100, 100);")
          .empty());
  // The steps are 3, -1 and then 2, -2 from the new position. Added up within the frame they make
  // a single call with 5, -3.
  EXPECT_EQ(
      drag(page, heading, "fire(document, 'mousemove', 103, 99); fire(document, 'mousemove', 105, 97);"),
      std::vector<json>({json::array({5, -3})}));
  // A press on a field, a button, the brand name or a tab must not begin a drag. The move of 10 to
  // the right would otherwise show up as one call with 10, 0.
  for (const char* excluded :
       {"document.getElementById('email')", "document.getElementById('submit')",
        "document.querySelector('.brand-name')", "document.getElementById('tab-signup')"}) {
    SCOPED_TRACE(excluded);
    EXPECT_TRUE(drag(page, excluded, "fire(document, 'mousemove', 110, 100);").empty());
  }
  // After the release a move without a press does nothing.
  page.bridge.clear();
  // The drags above have ended with a mouseup. If the page kept its pressed state after that, this
  // move would still send a drag_by.
  page.js("fire(document, 'mousemove', 150, 150); await frames(3);");
  EXPECT_TRUE(page.bridge.calls("drag_by").empty());
}

// ---- popup ----

const std::vector<std::string> kPopupMethods = {"accept", "reject", "speak", "drag_by", "chosen_text"};

// All actions run on one page, which stays open after accept or reject because the bridge here
// merely records. Each action must lead to its method and to nothing else.
TEST(PopupPage, KeysAndButtonsCallTheBridge) {
  struct Case {
    const char* action;
    const char* method;
  } cases[] = {{"key('Enter')", "accept"},
               {"key('Escape')", "reject"},
               {"document.getElementById('use').click()", "accept"},
               {"document.getElementById('keep').click()", "reject"},
               {"document.getElementById('close').click()", "reject"},
               {"document.getElementById('speak').click()", "speak"}};
  Page page(kPopupMethods, wf::popup::_render_html("teh cat", "the cat"), 460, 280);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    page.bridge.clear();
    page.js(std::string(c.action) + ";");
    ASSERT_TRUE(page.bridge.wait_for(c.method));
    // The pause lets a second, unwanted call arrive before counting. The count covers all methods,
    // so the speak row also shows that with no change refused the page does not ask for
    // chosen_text first.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(page.bridge.calls().size(), 1u);
  }
  page.bridge.clear();
  // Keys without a meaning in the popup must stay silent; a handler that took any key for Enter or
  // Escape would be caught here.
  page.js("key('a'); key('Tab');");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(page.bridge.calls().empty());
}

// The corrected text holds characters that are special in HTML, in script strings and in template
// literals, plus a closing script tag and a line break. It must pass through the page's source
// without ending or changing anything there, appear as plain text, and reach speak exactly as
// given.
TEST(PopupPage, TrickyTextIsShownLiterallyAndSpokenUnchanged) {
  const std::string corrected =
      "Tom & Jerry's \"quote\" <b>bold</b> back\\slash `tick` ${alert(1)} "
      "</script><script>window.pwned=1</script> "
      "line\nbreak";
  Page page(kPopupMethods, wf::popup::_render_html("Tom and Jerry", corrected), 460, 280);
  // If the closing tag in the text had ended the page's own script, the one after it would have
  // run and set this variable. The next check looks for the other sign, real b or script elements
  // inside the diff.
  EXPECT_EQ(page.js("return typeof window.pwned;"), "undefined");
  EXPECT_EQ(page.js("return document.querySelectorAll('#diff b, #diff script').length;"), 0);
  json text = page.js("return document.getElementById('diff').textContent;");
  // The pieces are looked up one by one because the diff's text also contains words of the
  // original, so the corrected text need not appear there in one stretch.
  for (const char* piece : {"&", "Jerry's", "\"quote\"", "<b>bold</b>", "back\\slash", "`tick`",
                            "${alert(1)}", "</script><script>window.pwned=1</script>"}) {
    EXPECT_NE(text.get<std::string>().find(piece), std::string::npos) << piece;
  }
  page.js("document.getElementById('speak').click();");
  ASSERT_TRUE(page.bridge.wait_for("speak"));
  EXPECT_EQ(page.bridge.calls("speak").at(0).args, json::array({corrected}));
}

// Changes are numbered from 0 in page order, and the page reports the refused numbers to the
// native side. Here change 0 replaces two misspelt words and change 1 adds a word at the end; the
// doubled space in the original is not a change. The steps build on each other, so their order
// matters.
TEST(PopupPage, EachChangeIsTakenOrRefusedByClickOrKeysAndEnterSendsTheRefusedOnes) {
  Page page(kPopupMethods, wf::popup::_render_html("I recieve teh  letter", "I receive the letter today"),
            460, 280);
  // Gives one string per change: taken or refused, a star if it has the focus, then its visible
  // text. It uses innerText, which leaves out words hidden by style; textContent would list them
  // too, and a refused change would look the same as a taken one.
  const std::string state = R"JS(return [...document.querySelectorAll("#diff .change")].map((c) =>
      (c.classList.contains("refused") ? "refused" : "taken") + (c === document.activeElement ? "*" : "") +
      ":" + c.innerText.trim());)JS";
  EXPECT_EQ(page.js(state), json::array({"taken:recieve teh receive the", "taken:today"}));
  // A click refuses a change: its original words show as they were, nothing struck or added.
  page.js("document.querySelector('.change').click();");
  EXPECT_EQ(page.js(state), json::array({"refused:recieve teh", "taken:today"}));
  // The original words of a refused change are kept, so they must not be struck through. Their
  // only decoration is an underline.
  EXPECT_EQ(page.js(R"JS(const c = document.querySelector('.change .removed');
      return getComputedStyle(c).textDecorationLine;)JS"),
            "underline");
  // The arrow keys move between changes, Space toggles the focused one; a refused insertion shows
  // its placeholder.
  page.js("key('ArrowRight');");
  EXPECT_EQ(page.js(state), json::array({"refused*:recieve teh", "taken:today"}));
  // The right arrow moves from change 0 to change 1 and Space refuses it. That change only adds a
  // word, so nothing of the original is left to show and a plus sign takes its place, which keeps
  // it visible and selectable.
  page.js("key('ArrowRight'); key(' ');");
  EXPECT_EQ(page.js(state), json::array({"refused:recieve teh", "refused*:+"}));
  // The left arrow returns to change 0, and Space takes it again after the earlier click had
  // refused it. From here on change 1 is the only refused one, which the calls below rely on.
  page.js("key('ArrowLeft'); key(' ');");
  EXPECT_EQ(page.js(state), json::array({"taken*:recieve teh receive the", "refused:+"}));

  page.bridge.clear();
  page.js("key('Enter');");
  ASSERT_TRUE(page.bridge.wait_for("accept"));
  // The outer array is the argument list and the inner one the single argument, the list of
  // refused numbers. Change 1 is refused, so the call is accept with the list holding 1; the
  // button must send the same as Enter.
  EXPECT_EQ(page.bridge.calls("accept").at(0).args, json::array({json::array({1})}));
  page.bridge.clear();
  page.js("document.getElementById('use').click();");
  ASSERT_TRUE(page.bridge.wait_for("accept"));
  EXPECT_EQ(page.bridge.calls("accept").at(0).args, json::array({json::array({1})}));

  // "Hear it" reads what would be pasted: the native side builds it from the refused list.
  page.bridge.answer("chosen_text", [](const json&) { return json("I receive the letter"); });
  page.bridge.clear();
  page.js("document.getElementById('speak').click();");
  // The text given to speak is the answer of chosen_text, so once speak has been recorded
  // chosen_text has been too, and both lists can be read without a further wait.
  ASSERT_TRUE(page.bridge.wait_for("speak"));
  EXPECT_EQ(page.bridge.calls("chosen_text").at(0).args, json::array({json::array({1})}));
  EXPECT_EQ(page.bridge.calls("speak").at(0).args, json::array({"I receive the letter"}));
}

TEST(PopupPage, WithoutChangesThereIsNothingToChooseAndTheHintHides) {
  // The two texts differ in spacing alone, which does not count as a change. The arrow and Space
  // must then do nothing harmful with no change to move to, and Enter still sends a refused list,
  // an empty one, instead of leaving the argument out.
  Page page(kPopupMethods, wf::popup::_render_html("the  cat", "the cat"), 460, 280);
  EXPECT_EQ(page.js("return document.querySelectorAll('.change').length;"), 0);
  EXPECT_EQ(page.js("return document.getElementById('hint').hidden;"), true);
  page.js("key('ArrowRight'); key(' ');");
  page.bridge.clear();
  page.js("key('Enter');");
  ASSERT_TRUE(page.bridge.wait_for("accept"));
  EXPECT_EQ(page.bridge.calls("accept").at(0).args, json::array({json::array()}));
}

TEST(PopupPage, DragStartsOnTheHeaderButNotInTheDiffOrButtons) {
  Page page(kPopupMethods, wf::popup::_render_html("teh cat", "the cat"), 460, 280);
  // From the press at 100, 100 to 104, 102 gives one step of 4, 2. The next check is the same as
  // on the sign-in page: a move and its reverse within one frame cancel out and send nothing.
  EXPECT_EQ(drag(page, "document.querySelector('.title')", "fire(document, 'mousemove', 104, 102);"),
            std::vector<json>({json::array({4, 2})}));
  EXPECT_TRUE(drag(page, "document.querySelector('.title')",
                   "fire(document, 'mousemove', 101, 100); fire(document, 'mousemove', 100, 100);")
                  .empty());
  for (const char* excluded : {"document.getElementById('diff')", "document.getElementById('use')",
                               "document.querySelector('.buttons')"}) {
    SCOPED_TRACE(excluded);
    EXPECT_TRUE(drag(page, excluded, "fire(document, 'mousemove', 110, 100);").empty());
  }
}

// Two hundred misspelt words make a diff far taller than its box. The box must stay at 130 pixels
// or less and scroll inside, so that the button keeps its place within the window instead of being
// pushed out below.
TEST(PopupPage, LongDiffScrollsAndButtonsStay) {
  std::string original, corrected;
  for (int i = 0; i < 200; ++i) {
    original += "teh word ";
    corrected += "the word ";
  }
  Page page(kPopupMethods, wf::popup::_render_html(original, corrected), 460, 280);
  json box = page.js(R"JS(const d = document.getElementById("diff");
      const b = document.getElementById("use").getBoundingClientRect();
      return { client: d.clientHeight, scroll: d.scrollHeight, bottom: b.bottom, height: innerHeight };)JS");
  EXPECT_LE(box["client"].get<int>(), 130);
  EXPECT_GT(box["scroll"].get<int>(), 130);
  EXPECT_LE(box["bottom"].get<double>(), box["height"].get<double>());
}

TEST(PopupPage, AnAnswerFarLongerThanTheSelectionShowsItsStartAndCanStillBeRefused) {
  std::string corrected = "the end";
  for (int i = 0; i < 200000; ++i) corrected += " more";
  Page page(kPopupMethods, wf::popup::_render_html("teh end", corrected), 460, 280);
  // The first change replaces the misspelt word, the second adds 200000 words. Of these 500 are
  // shown and the rest summed up: 200000 - 500 = 199500. Counting the word in the diff's text
  // gives 501, because the summing-up line contains it once itself.
  EXPECT_EQ(page.js(R"JS(const more = document.querySelector(".added .more");
      return { more: more.textContent, shown: document.getElementById("diff").textContent.split("more").length - 1,
               changes: document.querySelectorAll(".change").length };)JS"),
            json({{"more", "\u2026 and 199500 more words"}, {"shown", 501}, {"changes", 2}}));
  // The page answers keys at once: Space refuses the run, Escape keeps the original.
  page.js("document.querySelectorAll('.change')[1].focus(); key(' ');");
  EXPECT_EQ(page.js("return document.querySelectorAll('.change.refused').length;"), 1);
  page.js("key('Escape');");
  EXPECT_TRUE(page.bridge.wait_for("reject"));
}

TEST(PopupPage, ButtonRowSitsUnderTheLegendWhateverTheDiffsLength) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "teh word ";
  // The short text gives a diff of one line, the long one a diff that overflows its box. The gap
  // between legend and buttons must be the same 14 pixels in both; a row pinned to the window's
  // bottom edge would show a larger gap for the short text.
  for (const std::string& original : {std::string("teh cat"), long_text}) {
    SCOPED_TRACE(original.size());
    Page page(kPopupMethods, wf::popup::_render_html(original, "the cat"), 460, 280);
    json gap = page.js(R"JS(
      const legend = document.querySelector(".legend").getBoundingClientRect();
      const row = document.querySelector(".buttons").getBoundingClientRect();
      return { gap: row.top - legend.bottom, bottom: row.bottom, height: innerHeight };)JS");
    EXPECT_EQ(gap["gap"].get<double>(), 14.0);
    EXPECT_LE(gap["bottom"].get<double>(), gap["height"].get<double>());
  }
}

TEST(PopupPage, ANoticeShowsAboveTheButtonsAndEverythingStaysInTheWindow) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "teh word ";
  for (const std::string& original : {std::string("teh cat"), long_text}) {
    SCOPED_TRACE(original.size());
    Page page(kPopupMethods, wf::popup::_render_html(original, "the cat"), 460, 280);
    // The notice is shown and measured in the same script run. Reading a rectangle makes the
    // browser lay the page out first, so the positions already include the notice. It has to fit
    // above the buttons without pushing them out of the window, with a short diff and with a full
    // one.
    json box = page.js(R"JS(
      showNotice("No speaker is available. Connect speakers or headphones to hear Wrenfold's answers.");
      const n = document.getElementById("notice");
      const nb = n.getBoundingClientRect();
      const row = document.querySelector(".buttons").getBoundingClientRect();
      return { shown: !n.hidden && nb.height > 0, above: nb.bottom <= row.top, lines: Math.round(nb.height / 14),
               bottom: row.bottom, height: innerHeight };)JS");
    EXPECT_EQ(box["shown"], true);
    EXPECT_EQ(box["above"], true);
    EXPECT_LE(box["bottom"].get<double>(), box["height"].get<double>());
  }
}

// ---- settings ----

const std::vector<std::string> kSettingsMethods = {"close",
                                                   "drag_by",
                                                   "set_mode",
                                                   "toggle_voice_auto_fix",
                                                   "get_usage_summary",
                                                   "open_upgrade_page",
                                                   "record_hotkey",
                                                   "add_never_change_word",
                                                   "remove_never_change_word",
                                                   "toggle_start_at_login"};

// Fills the settings page with defaults that a test overrides from the left. The last four
// parameters are inserted as they stand, so a caller passes finished script values: a list in
// brackets, true, false or null, a string with its quotes. Mode, hotkeys and model names are given
// as plain text and are escaped here.
std::string settings_html(const std::string& mode = "confirm", bool voice = true,
                          const std::string& hotkey_check = "ctrl+alt+d", const std::string& llm = "model-a",
                          const std::string& never_change = "[]", const std::string& start_at_login = "false",
                          const std::string& hotkey_note = "\"\"", const std::string& unavailable = "[]") {
  using wf::card_frame::html_escape;
  // Two kinds of escaping are needed: script_string for a value that lands in a script,
  // html_escape for text that lands in the markup. Swapping them would show up in the tests with
  // quotes and angle brackets in the values.
  return wf::card_frame::render_page("settings.html", {{"mode", wf::card_frame::script_string(mode)},
                                                       {"voice_auto_fix", voice ? "true" : "false"},
                                                       {"hotkey_check", html_escape(hotkey_check)},
                                                       {"hotkey_voice", html_escape("ctrl+alt+v")},
                                                       {"llm_model", html_escape(llm)},
                                                       {"audio_model", html_escape("audio-b")},
                                                       {"models_where", ""},
                                                       {"never_change", never_change},
                                                       {"start_at_login", start_at_login},
                                                       {"hotkey_note", hotkey_note},
                                                       {"hotkey_unavailable", unavailable},
                                                       {"desktop_note", ""},
                                                       {"desktop_note_hidden", " hidden"}});
}

TEST(SettingsPage, DragSendsOneCallPerMove) {
  Page page(kSettingsMethods, settings_html(), 400, 660);
  // Unlike the sign-in page and the popup, this page sends its moves one by one. Going to 101 and
  // back to 100 gives 1, 0 and then -1, 0, measured from the last position each time; drag() has
  // sorted them, so -1 comes first.
  EXPECT_EQ(drag(page, "document.querySelector('.section-label')",
                 "fire(document, 'mousemove', 101, 100); fire(document, 'mousemove', 100, 100);"),
            std::vector<json>({json::array({-1, 0}), json::array({1, 0})}));
  for (const char* excluded : {"document.querySelector('.header')", "document.getElementById('done')",
                               "document.querySelector('.radio-row')", "document.getElementById('usage')"}) {
    SCOPED_TRACE(excluded);
    EXPECT_TRUE(drag(page, excluded, "fire(document, 'mousemove', 110, 100);").empty());
  }
}

TEST(SettingsPage, RadioRowsHaveTheirPadding) {
  Page page(kSettingsMethods, settings_html(), 400, 660);
  EXPECT_EQ(page.js(R"JS(const st = getComputedStyle(document.querySelector(".radio-row"));
      return [st.paddingTop, st.paddingRight, st.paddingBottom, st.paddingLeft];)JS"),
            json::array({"8px", "4px", "8px", "4px"}));
}

// Opens the page in each of two known modes and in one that matches no row, where none may be
// selected and the quote and brackets must not break the page. In the confirm case the click hits
// the row already selected, and set_mode must be called even then.
TEST(SettingsPage, ModeRowsSelectAtOnceAndCallSetMode) {
  struct Case {
    const char* mode;
    json selected;
  } cases[] = {
      {"auto", json::array({"auto"})}, {"confirm", json::array({"confirm"})}, {"both\"<x>", json::array()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Page page(kSettingsMethods, settings_html(c.mode), 400, 660);
    const std::string selected =
        "return [...document.querySelectorAll('.radio-row.selected')].map(r => r.dataset.mode);";
    EXPECT_EQ(page.js(selected), c.selected);
    // With the call held, the selection read below cannot be the result of an answer, so it shows
    // that the page marks the row at once. The call is released at the end of the round, before
    // the page is closed.
    page.bridge.hold("set_mode");
    page.js("document.querySelector('.radio-row[data-mode=confirm]').click();");
    EXPECT_EQ(page.js(selected), json::array({"confirm"}));
    ASSERT_TRUE(page.bridge.wait_for("set_mode"));
    EXPECT_EQ(page.bridge.calls("set_mode").at(0).args, json::array({"confirm"}));
    page.bridge.release("set_mode");
  }
}

// The opposite of the mode rows: the switch waits for the native side. While the call is held it
// still shows on, and it turns off when the answer false arrives, so what it shows is the returned
// value and not a guess made at the click.
TEST(SettingsPage, SwitchShowsTheReturnedValueOnlyWhenItArrives) {
  Page page(kSettingsMethods, settings_html("auto", true), 400, 660);
  const std::string on = "document.getElementById('voice-switch').classList.contains('on')";
  EXPECT_EQ(page.js("return " + on + ";"), true);
  page.bridge.answer("toggle_voice_auto_fix", [](const json&) { return false; });
  page.bridge.hold("toggle_voice_auto_fix");
  page.js("document.getElementById('voice-switch').click();");
  ASSERT_TRUE(page.bridge.wait_for("toggle_voice_auto_fix"));
  EXPECT_EQ(page.js("return " + on + ";"), true);
  page.bridge.release("toggle_voice_auto_fix");
  EXPECT_TRUE(eval_until(*page.window, "!" + on));
}

TEST(SettingsPage, HotkeyChangeAndSetHotkeyValue) {
  Page page(kSettingsMethods, settings_html(), 400, 660);
  const std::string chip = "return document.querySelector('.chip[data-setting=hotkey_check]').textContent;";
  page.js("document.querySelector('button.change[data-setting=hotkey_check]').click();");
  EXPECT_EQ(page.js(chip), "press keys...");
  ASSERT_TRUE(page.bridge.wait_for("record_hotkey"));
  EXPECT_EQ(page.bridge.calls("record_hotkey").at(0).args, json::array({"hotkey_check", "Text correction"}));
  page.js("document.querySelector('button.change[data-setting=hotkey_voice]').click();");
  // Waits for the second call in total, as the record was not cleared. The first was already
  // recorded before the second button was clicked, so positions 0 and 1 are certain even though
  // calls run on separate threads.
  ASSERT_TRUE(page.bridge.wait_for("record_hotkey", 2));
  EXPECT_EQ(page.bridge.calls("record_hotkey").at(1).args, json::array({"hotkey_voice", "Voice question"}));
  // The value mixes both kinds of quotes, a closing script tag, a template placeholder, a backtick
  // and a backslash. It goes through script_string into the script and must come out in the chip
  // unchanged.
  const std::string tricky = "ctrl+\"</script>'${x}`\\";
  page.window->run_script("setHotkeyValue(" + wf::card_frame::script_string("hotkey_check") + ", " +
                          wf::card_frame::script_string(tricky) + ");");
  EXPECT_TRUE(wait_until_eq(page, chip, tricky));

  // The note names what could not be taken and marks that chip; an empty note hides it again.
  const std::string note = R"JS(
    const n = document.getElementById('hotkey-note');
    return { shown: getComputedStyle(n).display !== 'none', text: n.textContent,
             marked: [...document.querySelectorAll('.chip.unavailable')].map(c => c.dataset.setting) };)JS";
  EXPECT_EQ(page.js(note), json({{"shown", false}, {"text", ""}, {"marked", json::array()}}));
  // The second argument of setHotkeyNote lists combinations, not setting names, and a chip showing
  // one of them is marked. So the voice chip is first given ctrl+alt+v; the other chip holds the
  // tricky value from above and must stay unmarked.
  page.window->run_script(R"(setHotkeyValue("hotkey_voice", "ctrl+alt+v");)");
  page.window->run_script(R"(setHotkeyNote("Voice hotkey: \"ctrl+alt+v\" is taken.", ["ctrl+alt+v"]);)");
  EXPECT_TRUE(wait_until_eq(page, note,
                            json({{"shown", true},
                                  {"text", "Voice hotkey: \"ctrl+alt+v\" is taken."},
                                  {"marked", json::array({"hotkey_voice"})}})));
  page.window->run_script(R"(setHotkeyNote("", []);)");
  EXPECT_TRUE(wait_until_eq(page, note, json({{"shown", false}, {"text", ""}, {"marked", json::array()}})));

  // A combination another program held when the hotkeys were registered is marked as the page opens.
  Page refused(kSettingsMethods,
               settings_html("confirm", true, "ctrl+alt+g", "model-a", "[]", "false",
                             wf::card_frame::script_string("Correction hotkey: \"ctrl+alt+g\" is taken."),
                             "[\"ctrl+alt+g\"]"),
               400, 660);
  // Read once, without polling: the note and the mark come from values filled into the page
  // itself, not from a later call, so they must be there as soon as the page has opened.
  EXPECT_EQ(refused.js(note), json({{"shown", true},
                                    {"text", "Correction hotkey: \"ctrl+alt+g\" is taken."},
                                    {"marked", json::array({"hotkey_check"})}}));
}

TEST(SettingsPage, ValuesWithQuotesAndBracketsAreShownLiterally) {
  Page page(kSettingsMethods, settings_html("confirm", false, "ctrl+\"<b>x</b>", "gpt \"<i>m</i>' &"), 400,
            660);
  EXPECT_EQ(page.js("return document.querySelector('.chip[data-setting=hotkey_check]').textContent;"),
            "ctrl+\"<b>x</b>");
  EXPECT_EQ(page.js("return document.querySelector('.model').textContent;"), "Text: gpt \"<i>m</i>' &");
  // The values contain b and i tags. Had they been taken as markup, such elements would exist in
  // the cards; the count of the two mode rows then shows that the quotes have not upset the rest
  // of the page.
  EXPECT_EQ(page.js("return document.querySelectorAll('.card b, .card i').length;"), 0);
  EXPECT_EQ(page.js("return document.querySelectorAll('.radio-row').length;"), 2);
}

TEST(SettingsPage, ButtonsCallTheirMethods) {
  Page page(kSettingsMethods, settings_html(), 400, 660);
  for (auto [action, method] :
       {std::pair{"document.getElementById('done').click()", "close"},
        std::pair{"document.getElementById('close').click()", "close"},
        std::pair{"document.getElementById('upgrade').click()", "open_upgrade_page"}}) {
    SCOPED_TRACE(action);
    // Two of the buttons call the same method, close. Without emptying the record the second of
    // them would pass on the call made by the first.
    page.bridge.clear();
    page.js(std::string(action) + ";");
    ASSERT_TRUE(page.bridge.wait_for(method));
  }
}

// Does not use Page, because that opens the window in its constructor, while here the answer must
// be in place before the page loads: it asks for the usage by itself, without a click. The test
// therefore also closes its window itself at the end.
TEST(SettingsPage, UsageRefreshKeepsTextWhenACallFails) {
  RecordingBridge bridge(kSettingsMethods);
  int n = 0;
  std::mutex m;
  // The first call gets a text and the later ones fail. The counter has a lock because bridge
  // calls run on worker threads and two of them may overlap.
  bridge.answer("get_usage_summary", [&](const json&) -> json {
    std::lock_guard lock(m);
    if (++n == 1) return "1,234 / 10,000 tokens today (12%)\nfree plan";
    throw std::runtime_error("Network error");
  });
  auto window = wf::test::open_page(settings_html(), bridge.bridge(), 400, 660);
  const std::string usage = "document.getElementById('usage').textContent";
  EXPECT_TRUE(eval_until(*window, usage + " === '1,234 / 10,000 tokens today (12%)\\nfree plan'"));
  // The page repeats the request on its own, so the test has only to wait, with eight seconds
  // instead of the usual five. The pause after it lets the failure reach the page; only then does
  // the unchanged text mean that the error was ignored.
  ASSERT_TRUE(bridge.wait_for("get_usage_summary", 2, 8s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run(*window, "return " + usage + ";"), "1,234 / 10,000 tokens today (12%)\nfree plan");
  // Line breaks show as line breaks.
  EXPECT_EQ(run(*window, "return getComputedStyle(document.getElementById('usage')).whiteSpace;"),
            "pre-line");
  wf::card_frame::destroy_quietly(window);
}

}  // namespace

TEST(SettingsPage, NeverChangeWordsAreAddedAndRemovedThroughTheBridge) {
  Page page(kSettingsMethods, settings_html("confirm", true, "ctrl+alt+d", "model-a", R"(["teh", "<b>x"])"),
            400, 660);
  // Reads the first child of a chip, which is the word, and so leaves out the rest of the chip,
  // such as its remove button. The count of b elements shows whether a word with a tag in it was
  // taken as markup.
  const std::string chips = R"JS(return { words: [...document.querySelectorAll(".word-chip")].map((c) =>
      c.firstChild.textContent), empty: !document.getElementById("word-empty").hidden,
      bold: document.querySelectorAll("#word-list b").length };)JS";
  EXPECT_EQ(page.js(chips), json({{"words", {"teh", "<b>x"}}, {"empty", false}, {"bold", 0}}));

  // The answer to a removal is the list that remains, and the page redraws from it. The first
  // remove button belongs to the first word, so that word is the argument and one chip is left.
  page.bridge.answer("remove_never_change_word", [](const json&) { return json::array({"<b>x"}); });
  page.js("document.querySelector('.word-remove').click();");
  ASSERT_TRUE(page.bridge.wait_for("remove_never_change_word"));
  EXPECT_EQ(page.bridge.calls("remove_never_change_word").at(0).args, json::array({"teh"}));
  EXPECT_TRUE(wait_until_eq(page, "return document.querySelectorAll('.word-chip').length;", 1));

  // Add by the button and by Enter in the field; a blank field sends nothing.
  page.bridge.answer("add_never_change_word", [](const json&) {
    // The answer to an addition has another form than that of a removal: an object with the list
    // and a note, not the bare list.
    return json{{"words", json::array()},
                {"note", "The list is full (2000 words). Remove a word to add another."}};
  });
  // Three attempts in one script run: a blank value, a word added with the button and one added
  // with Enter, which needs the field focused because key() sends to the focused element. Two
  // calls are expected. The word with spaces around it is sent with them, so the page does not
  // trim it.
  page.js(R"JS(const input = document.getElementById("word-input");
      input.value = "  ";
      document.getElementById("word-add").click();
      input.value = " Zo\u00eb ";
      document.getElementById("word-add").click();
      input.value = "Wrenfold";
      input.focus();
      key("Enter");)JS");
  ASSERT_TRUE(wf::test::wait_until([&] { return page.bridge.calls("add_never_change_word").size() == 2; }));
  // Bridge calls may arrive in either order.
  std::vector<json> sent;
  for (const auto& call : page.bridge.calls("add_never_change_word")) sent.push_back(call.args);
  std::sort(sent.begin(), sent.end());
  // Sorted, the word with the leading space comes first, because a space ranks before a capital W.
  EXPECT_EQ(sent, (std::vector<json>{json::array({" Zo\u00eb "}), json::array({"Wrenfold"})}));
  EXPECT_EQ(page.js("return document.getElementById('word-input').value;"), "");
  // The answer is the whole list: here an empty one, and the hint shows again; its note is shown.
  EXPECT_TRUE(wait_until_eq(page, chips, json({{"words", json::array()}, {"empty", true}, {"bold", 0}})));
  EXPECT_TRUE(wait_until_eq(page,
                            "const n = document.getElementById('word-note');"
                            "return n.hidden ? '' : n.textContent;",
                            "The list is full (2000 words). Remove a word to add another."));
}

TEST(SettingsPage, StartAtLoginSwitchShowsTheAnswerAndHidesWhereNotOffered) {
  const std::string shown = R"JS(const sw = document.getElementById("startup-switch");
      return { on: sw.classList.contains("on"), visible: getComputedStyle(document.getElementById("startup")).display !== "none" };)JS";
  {
    Page page(kSettingsMethods, settings_html("confirm", true, "ctrl+alt+d", "model-a", "[]", "null"), 400,
              660);
    // A value of null stands for a desktop where the choice is not offered, and the whole row is
    // hidden. False means offered but off, as the second page shows. The inner block closes the
    // first window before the second opens.
    EXPECT_EQ(page.js(shown), json({{"on", false}, {"visible", false}}));
  }
  Page page(kSettingsMethods, settings_html("confirm", true, "ctrl+alt+d", "model-a", "[]", "false"), 400,
            660);
  EXPECT_EQ(page.js(shown), json({{"on", false}, {"visible", true}}));
  page.bridge.answer("toggle_start_at_login", [](const json&) { return json(true); });
  page.js("document.getElementById('startup-switch').click();");
  ASSERT_TRUE(page.bridge.wait_for("toggle_start_at_login"));
  EXPECT_TRUE(wait_until_eq(page, shown, json({{"on", true}, {"visible", true}})));
}

// ---- every page ----

// The toolkit names the desktop's interface font, so the pages never fall back to their own list
// (families this desktop lacks, each a slow search in a new web process).
TEST(CardPages, EachPageTakesTheDesktopsInterfaceFont) {
  const struct {
    const char* name;
    std::string html;
  } pages[] = {{"popup", wf::popup::_render_html("teh cat", "the cat")},
               {"settings", settings_html()},
               {"sign-in", wf::card_frame::render_page("signin.html", {{"initial_mode", "\"signin\""}})}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    // The bridge is given no methods, since this test looks at styles alone and scripts no
    // answers.
    Page page({}, p.html, 400, 400);
    const json font = page.js(R"JS(return {
        named: getComputedStyle(document.documentElement).getPropertyValue("--ui-font").trim(),
        used: getComputedStyle(document.body).fontFamily };)JS");
    const std::string named = font.value("named", ""), used = font.value("used", "");
    // The pattern asks for at least one quoted family before the general one, as in "Some Font",
    // sans-serif. A bare sans-serif fails, as does an empty value, which is what a page without
    // the property would give.
    EXPECT_TRUE(std::regex_match(named, std::regex(R"re(("[^"\\]+", )+sans-serif)re"))) << named;
    std::string unquoted = named;
    // The computed font list comes back without quotes around the names, so they are removed
    // before comparing. Full equality shows that the body uses exactly the named fonts, with no
    // family of the page's own added.
    std::erase(unquoted, '"');
    EXPECT_EQ(used, unquoted);
  }
}
