// SPDX-License-Identifier: GPL-3.0-or-later
// The two hotkeys and their busy guards, pressed through the fake desktop's keyboard thread and raced
// from threads of the test. The commands run for real against the fake desktop; a gate in the fake
// clock holds a command mid-run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "account/auth.h"
#include "correction/correction_command.h"
#include "shell/hotkeys.h"
#include "storage/app_state.h"
#include "support/capture.h"
#include "support/failure_echo.h"
#include "support/fake_desktop.h"
#include "support/start_line.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace hotkeys = wf::hotkeys;

namespace {

constexpr const char* kStillCorrecting =
    "[Wrenfold] Still processing the previous correction \u2014 ignoring extra press.";
constexpr const char* kEndingTalk = "[Wrenfold] Voice hotkey pressed again \u2014 ending the conversation.";

// Once closed, holds the first thread that waits on the clock (a command's first wait) until opened;
// every other thread passes. It also tells how many threads waited on the clock: one per command.
class Gate {
 public:
  void hook(double) {
    std::unique_lock lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    if (open_) return;
    if (!held_) held_ = std::this_thread::get_id();
    if (*held_ != std::this_thread::get_id()) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Waits until a thread is held.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_; });
  }
  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Closes the gate for the next thread that waits.
  void reset() {
    std::lock_guard lock(mutex_);
    open_ = false;
    held_.reset();
    entered_ = false;
    threads_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::thread::id> held_;
  std::set<std::thread::id> threads_;
  bool entered_ = false;
  bool open_ = true;
};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class Hotkeys : public testing::Test {
 protected:
  void SetUp() override {
    wf::app_state::use_store(wf::app_state::make_store());
    // Nothing is selected, so each command ends right after its capture.
    env.desktop->set_document("text", "", "");
    env.desktop->set_clipboard("C");
    env.clock->set_sleep_hook([this](double s) { gate.hook(s); });
    wf::app_state::store()->set_hotkey_check("ctrl+alt+d");
    wf::app_state::store()->set_hotkey_voice("ctrl+alt+v");
    hotkeys::_register_hotkeys();
    env.log->clear();
  }
  void TearDown() override {
    gate.open();
    EXPECT_TRUE(idle());
  }
  // Both commands have ended and released their guards.
  bool idle() {
    return eventually([] { return !hotkeys::_correction_busy() && !hotkeys::_voice_busy(); });
  }
  // Commands started so far: each capture begins by clearing the clipboard (which holds "C" at
  // first, so that giving it back at the end is "write C").
  std::size_t started() { return env.log->count("write ") + env.log->count("write failed"); }

  wf::test::TempDir appdata;
  wf::test::ScopedEnv appdata_env{"APPDATA", appdata.str().c_str()};
  wf::test::ScopedDesktopServices env;
  Gate gate;
};

}  // namespace

TEST_F(Hotkeys, RegistrationAndReRegistration) {
  // A fresh registration: the record's combinations are removed, the store's registered.
  wf::test::OutputCapture out;
  hotkeys::_register_hotkeys();
  EXPECT_EQ(env.log->events(),
            (std::vector<std::string>{"remove_hotkey ctrl+alt+d", "remove_hotkey ctrl+alt+v",
                                      "add_hotkey ctrl+alt+d", "add_hotkey ctrl+alt+v"}));
  EXPECT_EQ(hotkeys::_registered(),
            (std::map<std::string, std::string>{{"check", "ctrl+alt+d"}, {"voice", "ctrl+alt+v"}}));

  // The settings window stores a new correction combination, then calls the hook.
  env.log->clear();
  wf::app_state::store()->set_hotkey_check("ctrl+shift+k");
  EXPECT_EQ(hotkeys::_registered().at("check"), "ctrl+alt+d");  // the record still knows the old one
  hotkeys::_register_hotkeys();
  EXPECT_EQ(env.log->events(),
            (std::vector<std::string>{"remove_hotkey ctrl+alt+d", "remove_hotkey ctrl+alt+v",
                                      "add_hotkey ctrl+shift+k", "add_hotkey ctrl+alt+v"}));
  EXPECT_THAT(out.text(),
              HasSubstr("[Penmoor] Hotkeys: ctrl+alt+d -> correction, ctrl+alt+v -> voice question\n"
                        "[Penmoor] Hotkeys: ctrl+shift+k -> correction, ctrl+alt+v -> voice question\n"));
  EXPECT_FALSE(env.desktop->press("ctrl+alt+d"));  // the old combination starts nothing
  EXPECT_EQ(started(), 0u);
  EXPECT_TRUE(env.desktop->press("ctrl+shift+k"));
  EXPECT_TRUE(idle());
  EXPECT_EQ(started(), 1u);
  EXPECT_TRUE(out.wait_for("[Wrenfold] Nothing selected \u2014 select some text first."));

  // A combination the facility lost is skipped; the rest goes on.
  env.desktop->remove_hotkey("ctrl+alt+v");
  env.log->clear();
  wf::app_state::store()->set_hotkey_check("ctrl+alt+d");
  hotkeys::_register_hotkeys();
  EXPECT_EQ(env.log->events(),
            (std::vector<std::string>{"remove_hotkey ctrl+shift+k", "remove_hotkey ctrl+alt+v unknown",
                                      "add_hotkey ctrl+alt+d", "add_hotkey ctrl+alt+v"}));
  EXPECT_EQ(env.desktop->hotkeys(), (std::vector<std::string>{"ctrl+alt+d", "ctrl+alt+v"}));
}

TEST_F(Hotkeys, RejectedCombinationReachesTheCallerAndLeavesNothingUnrecorded) {
  wf::app_state::store()->set_hotkey_voice("ctrl++");
  EXPECT_THROW(hotkeys::_register_hotkeys(), wf::platform::KeyboardError);
  // The correction combination did get registered, and is recorded so that the next registration
  // removes it.
  EXPECT_EQ(hotkeys::_registered(), (std::map<std::string, std::string>{{"check", "ctrl+alt+d"}}));
  EXPECT_EQ(wf::app_state::store()->hotkey_refusal().combinations, std::vector<std::string>{"ctrl++"});
  wf::app_state::store()->set_hotkey_voice("ctrl+alt+v");
  hotkeys::_register_hotkeys();
  EXPECT_EQ(env.desktop->hotkeys(), (std::vector<std::string>{"ctrl+alt+d", "ctrl+alt+v"}));
  // Both taken: nothing is left for the settings window to mark.
  EXPECT_EQ(wf::app_state::store()->hotkey_refusal().note, "");
  EXPECT_TRUE(wf::app_state::store()->hotkey_refusal().combinations.empty());
}

TEST_F(Hotkeys, ACombinationAnotherProgramHoldsCostsTheOtherCommandNothing) {
  struct Case {
    std::vector<std::string> taken;
    std::vector<std::string> registered;  // what the facility holds afterwards
    std::map<std::string, std::string> recorded;
    const char* line;  // the Hotkeys log line; empty: none
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"ctrl+alt+d"},
       {"ctrl+alt+v"},
       {{"voice", "ctrl+alt+v"}},
       "[Penmoor] Hotkeys: ctrl+alt+v -> voice question\n",
       "Correction hotkey: The key combination \"ctrl+alt+d\" is already taken by another program."},
      {{"ctrl+alt+v"},
       {"ctrl+alt+d"},
       {{"check", "ctrl+alt+d"}},
       "[Penmoor] Hotkeys: ctrl+alt+d -> correction\n",
       "Voice hotkey: The key combination \"ctrl+alt+v\" is already taken by another program."},
      {{"ctrl+alt+d", "ctrl+alt+v"},
       {},
       {},
       "",
       "Correction hotkey: The key combination \"ctrl+alt+d\" is already taken by another program. Voice "
       "hotkey: The key combination \"ctrl+alt+v\" is already taken by another program."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    wf::test::ScopedDesktopServices fresh;
    for (const auto& t : c.taken) fresh.desktop->take_hotkey(t);
    wf::test::OutputCapture out;
    try {
      hotkeys::_register_hotkeys();
      ADD_FAILURE() << "expected HotkeysUnavailable";
    } catch (const wf::platform::HotkeysUnavailable& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.combinations(), c.taken);
    } catch (const wf::platform::KeyboardError& e) {
      ADD_FAILURE() << "a plain KeyboardError: " << e.what();
    }
    EXPECT_EQ(fresh.desktop->hotkeys(), c.registered);
    EXPECT_EQ(hotkeys::_registered(), c.recorded);
    // Kept for the settings window, which marks them when it opens.
    EXPECT_EQ(wf::app_state::store()->hotkey_refusal().note, c.message);
    EXPECT_EQ(wf::app_state::store()->hotkey_refusal().combinations, c.taken);
    if (*c.line) {
      EXPECT_THAT(out.text(), HasSubstr(c.line));
    } else {
      EXPECT_EQ(out.text().find("Hotkeys:"), std::string::npos) << out.text();
    }
    // The registered one works.
    for (const auto& combination : c.registered) EXPECT_TRUE(fresh.desktop->press(combination));
    EXPECT_TRUE(idle());
  }
}

TEST_F(Hotkeys, PressesWhileACommandRunsAreRefusedOrEndItEachWithItsLine) {
  struct Case {
    const char* combination;
    const char* refusal;
    bool (*busy)();
    std::size_t heard;  // the icon's sign that a refused press was heard, for the two presses
  };
  const std::vector<Case> cases = {
      {"ctrl+alt+d", kStillCorrecting, &hotkeys::_correction_busy, 2},
      // The voice hotkey pressed during a conversation ends it (at its next step).
      {"ctrl+alt+v", kEndingTalk, &hotkeys::_voice_busy, 0},
  };
  auto icon = std::make_shared<wf::test::RecordingTrayIcon>(env.log);
  wf::correction::icon_ref().set(icon);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combination);
    gate.reset();
    env.log->clear();
    wf::test::OutputCapture out;
    // The callback returns at once, though the command is held mid-run.
    ASSERT_TRUE(env.desktop->press(c.combination));
    ASSERT_TRUE(gate.wait_entered());
    EXPECT_TRUE(c.busy());
    EXPECT_TRUE(env.desktop->press(c.combination));
    EXPECT_TRUE(env.desktop->press(c.combination));
    EXPECT_EQ(occurrences(out.text(), std::string(c.refusal) + "\n"), 2u);
    EXPECT_EQ(started(), 1u);
    EXPECT_EQ(env.log->count("tray heard"), c.heard);
    gate.open();
    ASSERT_TRUE(idle());
    // Once the command has ended, the next press is accepted.
    EXPECT_TRUE(env.desktop->press(c.combination));
    ASSERT_TRUE(idle());
    EXPECT_EQ(started(), 2u);
    EXPECT_EQ(occurrences(out.text(), c.refusal), 2u);
  }
  wf::correction::icon_ref().set(nullptr);
}

TEST_F(Hotkeys, TwoThreadsRacingForTheGuardStartOneWorker) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    gate.reset();
    env.log->clear();
    wf::test::OutputCapture out;
    wf::test::StartLine start(2);
    auto press = [&] {
      start.arrive_and_wait();
      hotkeys::_on_hotkey();
    };
    std::thread a(press), b(press);
    a.join();
    b.join();
    ASSERT_TRUE(gate.wait_entered());
    EXPECT_EQ(occurrences(out.text(), kStillCorrecting), 1u);
    gate.open();
    ASSERT_TRUE(idle());
    EXPECT_EQ(started(), 1u);
    EXPECT_EQ(gate.threads(), 1u);
  }
}

TEST_F(Hotkeys, CorrectionAndVoiceRunAtTheSameTime) {
  struct Case {
    const char* held;     // the command held mid-run
    const char* pressed;  // the one pressed meanwhile, which runs to its end
    bool (*held_busy)();
    bool (*pressed_busy)();
  };
  const std::vector<Case> cases = {
      {"ctrl+alt+d", "ctrl+alt+v", &hotkeys::_correction_busy, &hotkeys::_voice_busy},
      {"ctrl+alt+v", "ctrl+alt+d", &hotkeys::_voice_busy, &hotkeys::_correction_busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    gate.reset();
    env.log->clear();
    wf::test::OutputCapture out;
    ASSERT_TRUE(env.desktop->press(c.held));
    ASSERT_TRUE(gate.wait_entered());
    ASSERT_TRUE(env.desktop->press(c.pressed));
    EXPECT_TRUE(eventually([&] { return started() == 2 && !c.pressed_busy(); }));
    EXPECT_TRUE(c.held_busy());
    gate.open();
    ASSERT_TRUE(idle());
    EXPECT_EQ(out.text().find("ignoring extra press"), std::string::npos);
  }
}

TEST_F(Hotkeys, CommandThatFailsReleasesItsGuardAndReportsTheError) {
  for (const char* combination : {"ctrl+alt+d", "ctrl+alt+v"}) {
    SCOPED_TRACE(combination);
    gate.open();  // nothing is held
    env.log->clear();
    wf::test::OutputCapture err(wf::test::OutputCapture::Stream::err);
    env.desktop->set_fail_writes(true);  // the capture's clearing write fails: the command ends
    ASSERT_TRUE(env.desktop->press(combination));
    ASSERT_TRUE(err.wait_for("the clipboard cannot be written"));
    ASSERT_TRUE(idle());
    EXPECT_THAT(err.text(), HasSubstr("ClipboardError"));
    // The next press is accepted and runs normally.
    env.desktop->set_fail_writes(false);
    ASSERT_TRUE(env.desktop->press(combination));
    ASSERT_TRUE(idle());
    // The failed capture left "C" where it was; the next run took it and gave it back.
    EXPECT_EQ(env.log->count("write failed"), 1u);
    EXPECT_EQ(env.log->count("write "), 1u);
    EXPECT_EQ(env.log->count("write C"), 1u);
  }
}
