// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "correction/clipboard_utils.h"
#include "support/fake_desktop.h"

using wf::clipboard_utils::get_selected_text;
using wf::clipboard_utils::replace_selected_text;
using Events = std::vector<std::string>;

namespace {

// Starts with the text "C" on the clipboard and "teh cat" selected in the middle of a document, so
// that a restored clipboard, a copied selection and a changed document can be told apart.
class ClipboardUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop().set_clipboard("C");
    desktop().set_document("Hello ", "teh cat", " and more.");
  }
  wf::test::FakeDesktop& desktop() { return *env_.desktop; }
  wf::test::FakeClock& clock() { return *env_.clock; }
  Events events() { return env_.log->events(); }
  // A failed read is logged under its own name, and count() matches whole entries, so the two
  // counts add up to the attempts without counting one twice.
  std::size_t reads() { return env_.log->count("read") + env_.log->count("read failed"); }

  // Holds the services that the functions under test reach through process-wide state. Tables that
  // build a second set inside a test must look at that set, because the calls then go to it and
  // not to this one.
  wf::test::ScopedDesktopServices env_;
};

const Events kCaptureStart = {"read",        "save_content",  "write ",    "sleep 0.05", "release ctrl",
                              "release alt", "release shift", "sleep 0.1", "send ctrl+c"};

// Takes the first list by value and extends that copy, so the shared kCaptureStart stays as it is.
Events concat(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST_F(ClipboardUtils, ClipboardAtEachMomentOfOneCommand) {
  // Record what the clipboard holds at every wait.
  std::vector<std::optional<std::string>> at_waits;
  // The hook runs on each simulated sleep, which makes moments in the middle of a call visible
  // without threads or real time.
  clock().set_sleep_hook([&](double) { at_waits.push_back(desktop().clipboard()); });

  EXPECT_EQ(desktop().clipboard(), "C");  // before the capture
  // The copied text alone could not prove a successful copy if the old clipboard were still there,
  // so the capture empties it first; the first wait must therefore see no text.
  const auto captured = get_selected_text();
  ASSERT_FALSE(at_waits.empty());
  EXPECT_EQ(at_waits.front(), std::nullopt);  // after the clearing write: nothing
  EXPECT_EQ(captured.text, "teh cat");
  EXPECT_EQ(captured.previous_clipboard, "C");
  EXPECT_EQ(desktop().clipboard(), "teh cat");  // after the capture: S

  // Drops the samples of the capture, so that front() is the first wait of the paste-back.
  at_waits.clear();
  replace_selected_text("the cat", captured.previous_clipboard);
  ASSERT_FALSE(at_waits.empty());
  EXPECT_EQ(at_waits.front(), "the cat");  // during the paste-back: N
  EXPECT_EQ(desktop().clipboard(), "C");   // afterwards: C again
  EXPECT_EQ(desktop().document(), "Hello the cat and more.");
}

// The application answers at once, so one poll is enough: 0.05 s after the clearing write, 0.1 s
// after the key releases and 0.05 s before the poll give 0.2 s.
TEST_F(ClipboardUtils, CaptureStepsAndWaitsInOrder) {
  const auto captured = get_selected_text();
  EXPECT_EQ(events(), concat(kCaptureStart, {"copy teh cat", "sleep 0.05", "read"}));
  EXPECT_EQ(captured.text, "teh cat");
  EXPECT_DOUBLE_EQ(clock().slept(), 0.2);
}

// A poll is a wait of 0.05 s followed by a read. A copy that arrives after 0.12 s is missed at
// 0.05 and 0.10 and found at 0.15, the third read; one that arrives after 1.49 s is still caught
// by the 30th read at 1.5 s.
TEST_F(ClipboardUtils, PollsOnlyUntilTheTextArrives) {
  struct Case {
    const char* name;
    std::optional<double> copy_delay;  // absent: the application never answers
    double timeout;
    std::size_t polls;
    std::string text;
  };
  // The cases without an answer fix the number of polls for a time-out: 0.1 s gives 2, 0.3 s gives
  // 6 and 1.5 s gives 30. Time-outs of 0.2 and 0.3 are both listed because repeated addition of
  // 0.05 is inexact in binary, and a rounding error must not add or drop a poll. With 0 there is
  // no poll, yet the previous clipboard is still returned.
  const std::vector<Case> cases = {
      {"at once: the first read", 0.0, 1.5, 1, "teh cat"},
      {"within the first step", 0.04, 1.5, 1, "teh cat"},
      {"late: the third read", 0.12, 1.5, 3, "teh cat"},
      {"just before the last read", 1.49, 1.5, 30, "teh cat"},
      {"never: 30 reads for 1.5 s", std::nullopt, 1.5, 30, ""},
      {"too late for the time-out", 1.6, 1.5, 30, ""},
      {"time-out 0.1", std::nullopt, 0.1, 2, ""},
      {"time-out 0.2 (the total reaches it exactly)", std::nullopt, 0.2, 4, ""},
      {"time-out 0.3 (the total passes it)", std::nullopt, 0.3, 6, ""},
      {"time-out 1.0", std::nullopt, 1.0, 20, ""},
      {"time-out 0", std::nullopt, 0.0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes over from the fixture's services for this case, with an empty log, so the counts below
    // belong to one capture.
    wf::test::ScopedDesktopServices env;
    env.desktop->set_clipboard("C");
    env.desktop->set_document("", "teh cat", "");
    env.desktop->set_copy_delay(c.copy_delay);
    const auto captured = get_selected_text(c.timeout);
    EXPECT_EQ(captured.text, c.text);
    EXPECT_EQ(captured.previous_clipboard, "C");
    EXPECT_EQ(env.log->count("read"), c.polls + 1);  // the first read is the previous clipboard
    // Every poll waits one step first; nothing spins.
    EXPECT_EQ(env.log->count("sleep 0.05"), c.polls + 1);
  }
}

// An empty selection cannot be told from a slow application, so the whole time-out passes: 0.15 s
// of fixed waits plus 30 polls of 0.05 s is 1.65 s, and 30 polls plus the first read make 31. The
// capture does not put "C" back by itself; it hands it to the caller, who has to.
TEST_F(ClipboardUtils, NothingSelectedLeavesTheClipboardEmpty) {
  desktop().set_document("Hello", "", "");
  const auto captured = get_selected_text();
  EXPECT_EQ(captured.text, "");
  EXPECT_EQ(captured.previous_clipboard, "C");
  EXPECT_EQ(desktop().clipboard(), std::nullopt);
  EXPECT_NEAR(clock().slept(), 1.65, 1e-9);
  EXPECT_EQ(reads(), 31u);
}

// The keystroke is sent once and not repeated while polling, so an application that ignores it
// costs the full time-out and gives an empty text.
TEST_F(ClipboardUtils, IgnoredCopyKeystrokeIsLikeNothingSelected) {
  desktop().set_ignore_keystrokes(true);
  const auto captured = get_selected_text();
  EXPECT_EQ(captured.text, "");
  EXPECT_EQ(captured.previous_clipboard, "C");
  EXPECT_EQ(env_.log->count("send ctrl+c"), 1u);
  EXPECT_EQ(reads(), 31u);
}

// The capture does not trim; whether blank text counts as a selection is left to the caller.
TEST_F(ClipboardUtils, WhitespaceSelectionIsReturnedUnchanged) {
  desktop().set_document("a", " \n\t ", "b");
  EXPECT_EQ(get_selected_text().text, " \n\t ");
}

// With no text to read, the previous text is the empty string and not an absent value. Handing
// that empty string back therefore clears the clipboard, where an absent value would have left the
// replacement on it.
TEST_F(ClipboardUtils, ImageOnTheClipboardGivesEmptyPreviousText) {
  desktop().set_clipboard(std::nullopt);
  const auto captured = get_selected_text();
  EXPECT_EQ(captured.previous_clipboard, "");
  replace_selected_text("the cat", captured.previous_clipboard);
  EXPECT_EQ(desktop().clipboard(), std::nullopt);
}

// An image (or a list of files) copied before the command comes back in all its formats, after a
// paste and on a road without one.
TEST_F(ClipboardUtils, ImageOnTheClipboardComesBackWhole) {
  desktop().set_clipboard_image("cat.png");
  auto captured = get_selected_text();
  EXPECT_EQ(captured.previous_clipboard, "");
  ASSERT_TRUE(captured.previous_content);
  EXPECT_EQ(wf::clipboard_utils::paste_back(captured, "the cat"), wf::clipboard_utils::PasteResult::pasted);
  EXPECT_EQ(desktop().document(), "Hello the cat and more.");
  EXPECT_EQ(desktop().clipboard_image(), "cat.png");

  desktop().set_document("Hello ", "teh cat", " and more.");
  desktop().set_clipboard_image("dog.png");
  captured = get_selected_text();
  EXPECT_EQ(desktop().clipboard_image(), std::nullopt);  // the capture had to empty it
  { wf::clipboard_utils::ClipboardKeeper keeper(captured); }
  EXPECT_EQ(desktop().clipboard_image(), "dog.png");
}

// Whatever else the clipboard holds beside its text (a list of files, rich text) comes back in all
// its formats together with the text, after a paste and on a road without one; a text alone comes
// back as text.
TEST_F(ClipboardUtils, EveryFormatBesideTheTextComesBack) {
  struct Case {
    const char* name;
    std::optional<std::string> other;  // absent: text only
    bool paste;
  };
  const std::vector<Case> cases = {
      {"files, pasted", "files.uri-list+gnome-copied-files", true},
      {"files, no paste", "files.uri-list+gnome-copied-files", false},
      {"rich text, pasted", "text/html", true},
      {"text only, no paste", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.other)
      desktop().set_clipboard_with("/home/u/a.txt", *c.other);
    else
      desktop().set_clipboard("/home/u/a.txt");
    auto captured = get_selected_text();
    EXPECT_EQ(captured.previous_clipboard, "/home/u/a.txt");
    EXPECT_EQ(captured.previous_content != nullptr, c.other.has_value());
    if (c.paste) {
      EXPECT_EQ(wf::clipboard_utils::paste_back(captured, "the cat"),
                wf::clipboard_utils::PasteResult::pasted);
      EXPECT_EQ(desktop().document(), "Hello the cat and more.");
    } else {
      wf::clipboard_utils::ClipboardKeeper keeper(captured);
    }
    EXPECT_EQ(desktop().clipboard(), "/home/u/a.txt");
    EXPECT_EQ(desktop().clipboard_image(), c.other);
  }
}

// Content that cannot be kept whole ends the capture before the clipboard is touched: it is as the
// user left it, and nothing was copied.
TEST_F(ClipboardUtils, ContentThatCannotBeKeptStopsTheCaptureAndStaysAsItWas) {
  desktop().set_clipboard_with("a.png", "image/png of 300 MB");
  desktop().set_content_not_kept("too large");
  env_.log->clear();
  EXPECT_THROW(get_selected_text(), wf::platform::ClipboardNotKept);
  EXPECT_EQ(events(), (Events{"read", "save_content refused"}));
  EXPECT_EQ(desktop().clipboard(), "a.png");
  EXPECT_EQ(desktop().clipboard_image(), "image/png of 300 MB");
}

// A copy the user makes while the command runs (the popup open, a conversation going on) is what
// the clipboard holds afterwards, on every road; what the capture displaced comes back only while
// the clipboard still holds what the capture left there.
TEST_F(ClipboardUtils, ACopyMadeMeanwhileIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::string selection;
    std::function<void(wf::test::FakeDesktop&)> meanwhile;  // null: nothing
    bool counts;                                            // the platform tells change counts
    bool paste;
    std::optional<std::string> clipboard;  // afterwards
    std::optional<std::string> other;
  };
  const auto copy_text = [](wf::test::FakeDesktop& d) { d.set_clipboard("copied meanwhile"); };
  const auto copy_image = [](wf::test::FakeDesktop& d) { d.set_clipboard_image("meanwhile.png"); };
  const auto copy_same = [](wf::test::FakeDesktop& d) { d.set_clipboard("teh cat"); };
  const std::vector<Case> cases = {
      {"nothing meanwhile", "teh cat", nullptr, true, false, "C", std::nullopt},
      {"nothing meanwhile, pasted", "teh cat", nullptr, true, true, "C", std::nullopt},
      {"a text, no paste", "teh cat", copy_text, true, false, "copied meanwhile", std::nullopt},
      {"a text, pasted after it", "teh cat", copy_text, true, true, "copied meanwhile", std::nullopt},
      {"a text, no change counts", "teh cat", copy_text, false, false, "copied meanwhile", std::nullopt},
      {"an image, no paste", "teh cat", copy_image, true, false, std::nullopt, "meanwhile.png"},
      {"an image, pasted after it", "teh cat", copy_image, true, true, std::nullopt, "meanwhile.png"},
      {"an image over nothing selected", "", copy_image, true, false, std::nullopt, "meanwhile.png"},
      // The same text again, taken over by a clipboard manager or copied once more: what the capture
      // left is there, and what it displaced comes back.
      {"the selection's text again", "teh cat", copy_same, true, false, "C", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    desktop().set_document("Hello ", c.selection, " and more.");
    desktop().set_change_counts(c.counts);
    auto captured = get_selected_text();
    if (c.meanwhile) c.meanwhile(desktop());
    if (c.paste) {
      EXPECT_EQ(wf::clipboard_utils::paste_back(captured, "the cat"),
                wf::clipboard_utils::PasteResult::pasted);
      EXPECT_EQ(desktop().document(), "Hello the cat and more.");
    } else {
      wf::clipboard_utils::ClipboardKeeper keeper(captured);
    }
    EXPECT_EQ(desktop().clipboard(), c.clipboard);
    EXPECT_EQ(desktop().clipboard_image(), c.other);
  }
}

TEST_F(ClipboardUtils, KeyReleaseFailuresAreIgnored) {
  struct Case {
    std::vector<std::string> failing;
    Events releases;
  };
  const std::vector<Case> cases = {
      {{"alt"}, {"release ctrl", "release alt failed", "release shift"}},
      {{"ctrl"}, {"release ctrl failed", "release alt", "release shift"}},
      {{"ctrl", "alt", "shift"}, {"release ctrl failed", "release alt failed", "release shift failed"}},
  };
  for (const auto& c : cases) {
    wf::test::ScopedDesktopServices env;
    env.desktop->set_document("", "teh cat", "");
    env.desktop->set_clipboard("C");
    for (const auto& key : c.failing) env.desktop->fail_release(key);
    EXPECT_EQ(get_selected_text().text, "teh cat");
    Events expected = {"read", "save_content", "write ", "sleep 0.05"};
    expected = concat(expected, c.releases);
    expected = concat(expected, {"sleep 0.1", "send ctrl+c", "copy teh cat", "sleep 0.05", "read"});
    EXPECT_EQ(env.log->events(), expected);
  }
}

// A read that fails counts as an empty one, both for the previous text and for each poll, so the
// capture ends with empty results and not with an exception. The numbers are those of an empty
// selection.
TEST_F(ClipboardUtils, UnreadableClipboardPollsTheFullTimeout) {
  desktop().set_fail_reads(true);
  const auto captured = get_selected_text();
  EXPECT_EQ(captured.text, "");
  EXPECT_EQ(captured.previous_clipboard, "");
  EXPECT_EQ(env_.log->count("read failed"), 31u);
  EXPECT_NEAR(clock().slept(), 1.65, 1e-9);
}

// Writes are treated differently from reads: a failure is passed on. In the capture it is the
// clearing write, in the paste-back the write of the new text, and each comes before its
// keystroke.
TEST_F(ClipboardUtils, FailedWriteReachesTheCaller) {
  desktop().set_fail_writes(true);
  EXPECT_THROW(get_selected_text(), wf::platform::ClipboardError);
  EXPECT_THROW(replace_selected_text("x", "C"), wf::platform::ClipboardError);
}

// The optional argument has three meanings: absent leaves the new text on the clipboard, a text is
// written back, and an empty text clears the clipboard. Only the last two go through the extra
// 0.15 s and the wait until the target has fetched the text.
TEST_F(ClipboardUtils, PasteBackStepsAndWaits) {
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    Events events;
    std::optional<std::string> clipboard_after;
  };
  const std::vector<Case> cases = {
      {"no previous text: N stays",
       std::nullopt,
       {"write N", "sleep 0.05", "send ctrl+v", "paste N", "sleep 0.05"},
       "N"},
      {"previous text restored 0.2 s after the keystroke",
       "C",
       {"write N", "sleep 0.05", "send ctrl+v", "paste N", "sleep 0.05", "sleep 0.15",
        "wait_until_served 2800", "write C"},
       "C"},
      {"empty previous text counts as given and empties the clipboard",
       "",
       {"write N", "sleep 0.05", "send ctrl+v", "paste N", "sleep 0.05", "sleep 0.15",
        "wait_until_served 2800", "write "},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wf::test::ScopedDesktopServices env;
    env.desktop->set_document("Hello ", "S", "!");
    // With a target that pastes at once, wait_until_served takes no simulated time, which leaves
    // 0.05 + 0.05 + 0.15 = 0.25 s.
    const double start = env.clock->now();
    replace_selected_text("N", c.previous);
    EXPECT_EQ(env.log->events(), c.events);
    EXPECT_EQ(env.desktop->clipboard(), c.clipboard_after);
    EXPECT_EQ(env.desktop->document(), "Hello N!");
    // The restore comes 0.2 s after the paste keystroke (sent 0.05 s after the start).
    if (c.previous) {
      EXPECT_NEAR(env.clock->now() - start, 0.25, 1e-6);
    }
  }
}

// Restoring too early would make a slow application paste the old clipboard. The restore therefore
// waits at least 0.2 s after the keystroke, then until the text is fetched, but at most 2.8 s
// more. A fetch after 0.1 s gives 0.2, one after 1 s gives 1.0, and an application that never
// fetches gives 0.2 + 2.8 = 3.0.
TEST_F(ClipboardUtils, SlowTargetPastesTheNewTextNotTheOldOne) {
  struct Case {
    const char* name;
    double paste_delay;
    bool ignores;
    double restored_after;  // seconds after the paste keystroke
  };
  const std::vector<Case> cases = {
      {"fetches after 0.1 s: restore at 0.2 s", 0.1, false, 0.2},
      {"fetches after 1 s: restore right after it", 1.0, false, 1.0},
      {"fetches after 2.9 s", 2.9, false, 2.9},
      {"ignores the keystroke: restore after 3 s", 0.0, true, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wf::test::ScopedDesktopServices env;
    env.desktop->set_document("Hello ", "S", "!");
    env.desktop->set_paste_delay(c.paste_delay);
    env.desktop->set_ignore_keystrokes(c.ignores);
    double sent_at = 0, restored_at = 0;
    env.clock->set_sleep_hook([&](double) {
      // The first sleep after ctrl+v has already moved the clock on by 0.05 s when the hook runs,
      // so that step is taken off to get the time of the keystroke. The test for 0 keeps later
      // sleeps from overwriting it.
      if (sent_at == 0 && env.log->count("send ctrl+v") == 1) sent_at = env.clock->now() - 0.05;
    });
    replace_selected_text("N", std::string("C"));
    restored_at = env.clock->now();
    EXPECT_EQ(env.desktop->clipboard(), "C");
    EXPECT_EQ(env.desktop->document(), c.ignores ? "Hello S!" : "Hello N!");
    // "C" in the document would mean that the old text was restored before the target fetched the
    // new one.
    EXPECT_EQ(env.log->count("paste C"), 0u);
    EXPECT_NEAR(restored_at - sent_at, c.restored_after, 1e-6);
  }
}

// The paste-back of a command: back to the window of the capture, the selection copied again and
// compared, and only then the paste.
TEST_F(ClipboardUtils, PasteBackGoesOnlyIntoTheSelectionOfTheCapture) {
  using wf::clipboard_utils::paste_back;
  using wf::clipboard_utils::PasteResult;
  struct Case {
    const char* name;
    std::function<void(wf::test::ScopedDesktopServices&)> meanwhile;
    PasteResult result;
    std::string document;
  };
  const std::vector<Case> cases = {
      {"nothing happened", [](auto&) {}, PasteResult::pasted, "Hello the cat and more."},
      {"another window took the focus", [](auto& e) { e.windows->set_active(2); }, PasteResult::pasted,
       "Hello the cat and more."},
      {"the focus went nowhere", [](auto& e) { e.windows->set_active(std::nullopt); }, PasteResult::pasted,
       "Hello the cat and more."},
      {"the window was closed", [](auto& e) { e.windows->close(1); }, PasteResult::window_gone,
       "Hello teh cat and more."},
      {"the window manager refuses",
       [](auto& e) {
         e.windows->set_active(2);
         e.windows->set_refuse(true);
       },
       PasteResult::window_not_active, "Hello teh cat and more."},
      {"the focus fell to another window right after the activation",
       [](auto& e) {
         e.windows->set_active(2);
         e.windows->set_focus_falls_to(2);
       },
       PasteResult::pasted, "Hello the cat and more."},
      {"the user clicked into the text",
       [](auto& e) { e.desktop->set_document("Hello teh cat", "", " and more."); },
       PasteResult::selection_changed, "Hello teh cat and more."},
      {"another part is selected",
       [](auto& e) { e.desktop->set_document("Hello teh ", "cat", " and more."); },
       PasteResult::selection_changed, "Hello teh cat and more."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    env_.windows->reset();
    const auto captured = get_selected_text();
    EXPECT_EQ(captured.window, wf::platform::WindowId{1});
    c.meanwhile(env_);
    env_.log->clear();
    EXPECT_EQ(paste_back(captured, "the cat"), c.result);
    EXPECT_EQ(desktop().document(), c.document);
    if (c.result == PasteResult::pasted) {
      // Activated before the copy that checks the selection, which comes before the paste.
      const Events e = events();
      auto at = [&](const std::string& x) { return std::find(e.begin(), e.end(), x) - e.begin(); };
      EXPECT_LT(at("activate 1"), at("send ctrl+c"));
      EXPECT_LT(at("send ctrl+c"), at("send ctrl+v"));
      EXPECT_EQ(desktop().clipboard(), "C");
    } else {
      EXPECT_EQ(env_.log->count("send ctrl+v"), 0u);
      EXPECT_EQ(desktop().clipboard(), "the cat");  // left there for the user
      EXPECT_FALSE(wf::clipboard_utils::paste_failure_message(c.result).empty());
    }
  }
  // Without a way to tell windows apart, only the selection is checked.
  wf::platform::services().windows = nullptr;
  SetUp();
  auto captured = get_selected_text();
  EXPECT_EQ(captured.window, std::nullopt);
  EXPECT_EQ(paste_back(captured, "the cat"), PasteResult::pasted);
  wf::platform::services().windows = env_.windows;
}

// restore_clipboard() compares before it writes: the first call replaces the copied "teh cat", the
// second finds "C" already there and writes nothing.
TEST_F(ClipboardUtils, RestoreGivesTheClipboardBackAndAFailedCaptureToo) {
  const auto captured = get_selected_text();
  wf::clipboard_utils::restore_clipboard(captured.previous_clipboard);
  EXPECT_EQ(desktop().clipboard(), "C");
  // Writing what is already there again is skipped.
  env_.log->clear();
  wf::clipboard_utils::restore_clipboard("C");
  EXPECT_EQ(env_.log->count("write C"), 0u);
  // A capture whose copy keystroke cannot be sent still gives the clipboard back.
  desktop().set_document("", "", "");
  env_.log->clear();
  {
    // Built from a plain text here, not from a capture. Its destructor runs at the closing brace
    // and replaces the "X" written in between.
    wf::clipboard_utils::ClipboardKeeper keeper("C");
    desktop().set_clipboard("X");
  }
  EXPECT_EQ(desktop().clipboard(), "C");
}

// The copy that checks the selection before the paste waits only for the copied text: the modifiers
// are up long before, so neither the capture's 0.05 s after emptying nor its 0.1 s after releasing
// them, and the clipboard is read every 5 ms, still within 1.5 s.
TEST_F(ClipboardUtils, SelectionCheckWaitsOnlyForTheCopiedText) {
  using wf::clipboard_utils::paste_back;
  using wf::clipboard_utils::PasteResult;
  struct Case {
    const char* name;
    std::optional<double> copy_delay;  // of the check's copy; absent: never answered
    PasteResult result;
    std::size_t reads;             // of the check's copy
    double until_paste_keystroke;  // virtual seconds from the paste-back's start
  };
  const std::vector<Case> cases = {
      {"answered at once", 0.0, PasteResult::pasted, 1, 0.055},
      {"answered after 3 ms", 0.003, PasteResult::pasted, 1, 0.055},
      {"answered after 12 ms", 0.012, PasteResult::pasted, 3, 0.065},
      {"answered after 1.4 s", 1.4, PasteResult::pasted, 280, 1.45},
      {"never answered: 1.5 s", std::nullopt, PasteResult::selection_changed, 300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    env_.windows->reset();
    const auto captured = get_selected_text();
    desktop().set_copy_delay(c.copy_delay);
    env_.log->clear();
    const double start = clock().now();
    double keystroke_at = 0;
    clock().set_sleep_hook([&](double) {
      if (keystroke_at == 0 && env_.log->count("send ctrl+v") == 1) keystroke_at = clock().now() - 0.05;
    });
    EXPECT_EQ(paste_back(captured, "the cat"), c.result);
    clock().set_sleep_hook(nullptr);
    const Events e = events();
    const auto copy_at = std::find(e.begin(), e.end(), "send ctrl+c");
    ASSERT_NE(copy_at, e.end());
    // A look at what the clipboard holds (a copy made meanwhile would be kept), then straight from
    // emptying the clipboard to the keystroke, with the modifiers released between.
    EXPECT_EQ(Events(e.begin(), copy_at + 1), (Events{"read", "activate 1", "write ", "release ctrl",
                                                      "release alt", "release shift", "send ctrl+c"}));
    const auto paste_write = std::find(e.begin(), e.end(), "write the cat");
    EXPECT_EQ(static_cast<std::size_t>(std::count(copy_at, paste_write, std::string("read"))), c.reads);
    EXPECT_EQ(static_cast<std::size_t>(std::count(copy_at, paste_write, std::string("sleep 0.005"))),
              c.reads);
    if (c.result == PasteResult::pasted) {
      EXPECT_NEAR(keystroke_at - start, c.until_paste_keystroke, 1e-6);
      EXPECT_EQ(desktop().document(), "Hello the cat and more.");
    } else {
      EXPECT_NEAR(clock().now() - start, 1.5, 1e-6);
      EXPECT_EQ(desktop().document(), "Hello teh cat and more.");
    }
  }
}

// An application that pastes at the caret and keeps the selection (Tk's text widget on X11) gets
// the confirmed selection deleted first, so the paste replaces it there too; nothing is deleted
// when the selection was not confirmed, nor by a paste without the check.
TEST_F(ClipboardUtils, PasteBackReplacesTheSelectionWhereAPasteOnlyInserts) {
  using wf::clipboard_utils::paste_back;
  using wf::clipboard_utils::PasteResult;
  struct Case {
    const char* name;
    bool at_caret;
    std::function<void(wf::test::ScopedDesktopServices&)> meanwhile;
    PasteResult result;
    std::string document;
  };
  const std::vector<Case> cases = {
      {"paste replaces the selection", false, [](auto&) {}, PasteResult::pasted, "Hello the cat and more."},
      {"paste inserts at the caret", true, [](auto&) {}, PasteResult::pasted, "Hello the cat and more."},
      {"caret paste, the user clicked into the text", true,
       [](auto& e) { e.desktop->set_document("Hello teh cat", "", " and more."); },
       PasteResult::selection_changed, "Hello teh cat and more."},
      {"caret paste, the window is gone", true, [](auto& e) { e.windows->close(1); },
       PasteResult::window_gone, "Hello teh cat and more."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    env_.windows->reset();
    desktop().set_paste_at_caret(c.at_caret);
    const auto captured = get_selected_text();
    c.meanwhile(env_);
    env_.log->clear();
    EXPECT_EQ(paste_back(captured, "the cat"), c.result);
    EXPECT_EQ(desktop().document(), c.document);
    const Events e = events();
    auto at = [&](const std::string& x) { return std::find(e.begin(), e.end(), x) - e.begin(); };
    if (c.result == PasteResult::pasted) {
      // Deleted once the check's copy has confirmed it, right before the paste keystroke.
      EXPECT_LT(at("copy teh cat"), at("send delete"));
      EXPECT_LT(at("send delete"), at("send ctrl+v"));
      EXPECT_EQ(env_.log->count("send delete"), 1u);
    } else {
      EXPECT_EQ(env_.log->count("send delete"), 0u);
    }
  }
  // The paste without a check deletes nothing.
  SetUp();
  env_.log->clear();
  replace_selected_text("the cat", std::string("C"));
  EXPECT_EQ(env_.log->count("send delete"), 0u);
}

// A hotkey held down: its key would repeat without the modifiers once they are released, typing
// itself into the document. The copy keystroke waits until the key is up, at most 2 s.
TEST_F(ClipboardUtils, CaptureWaitsForTheHotkeysKeyToGoUp) {
  struct Case {
    const char* name;
    std::string hotkey;
    std::optional<double> held;  // seconds the key stays down after the press reached the command
    std::string text;
    std::string document;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"let go at once", "ctrl+alt+d", std::nullopt, "teh cat", "Hello teh cat and more.", true},
      {"held 1.2 s", "ctrl+alt+d", 1.2, "teh cat", "Hello teh cat and more.", true},
      {"held 1.2 s, another notation", "Ctrl + Shift + F5", 1.2, "teh cat", "Hello teh cat and more.", true},
      // Past the bound the copy goes ahead: the key then types itself once the modifiers are up.
      {"held 5 s", "ctrl+alt+d", 5.0, "", "Hello d and more.", true},
      {"no hotkey given", "", std::nullopt, "teh cat", "Hello teh cat and more.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.held) desktop().hold_key(c.hotkey.find("F5") != std::string::npos ? "f5" : "d", *c.held);
    env_.log->clear();
    const double start = clock().now();
    const auto captured = get_selected_text(1.5, c.hotkey);
    EXPECT_EQ(captured.text, c.text);
    EXPECT_EQ(desktop().document(), c.document);
    const Events e = events();
    auto at = [&](const std::string& x) { return std::find(e.begin(), e.end(), x) - e.begin(); };
    const std::string waited =
        c.hotkey.find("F5") != std::string::npos ? "wait_key_released f5" : "wait_key_released d";
    if (c.waits) {
      EXPECT_LT(at(waited), at("release ctrl"));
      if (c.held && *c.held < 2) {
        EXPECT_GE(clock().now() - start, *c.held);
      }
    } else {
      EXPECT_EQ(at(waited), static_cast<std::ptrdiff_t>(e.size()));
    }
  }
}
