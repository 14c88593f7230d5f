// SPDX-License-Identifier: GPL-3.0-or-later

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/services.h"
#include "support/capture.h"
#include "support/fake_toolkit.h"
#include "support/start_line.h"
#include "windows/webview_dispatch.h"

using namespace std::chrono_literals;
using wf::test::FakeToolkit;
using wf::test::OutputCapture;
using wf::webview_dispatch::Dispatcher;
using wf::webview_dispatch::SetResult;

namespace {

// Runs a fresh dispatcher's loop on a thread of the test, with the fake toolkit in the services.
class DispatcherTest : public ::testing::Test {
 protected:
  // The loop reaches windows through the process-wide services, so the fake must be in place
  // before start(). The former toolkit is kept for the tests that follow in the same process.
  void SetUp() override {
    saved_ = wf::platform::services().toolkit;
    wf::platform::services().toolkit = toolkit_;
  }
  void TearDown() override {
    // A test that has joined the loop itself leaves nothing to do here. Otherwise the thread must
    // be stopped and joined, because destroying a joinable std::thread ends the process. The
    // toolkit is put back after that, when the loop no longer uses it.
    if (loop_.joinable()) {
      dispatcher_.stop();
      loop_.join();
    }
    wf::platform::services().toolkit = saved_;
  }
  // The thread keeps its own copy of on_ready, since the caller's function object may be gone
  // before the loop gets to it.
  void start(std::function<void()> on_ready = nullptr) {
    loop_ = std::thread([this, on_ready] {
      dispatcher_.dispatcher_entry(on_ready);
      returned_ = true;
    });
  }
  // Stops the loop and waits for it to return.
  void finish() {
    // The stop is queued behind the tasks posted so far, so the join waits for them too. After it,
    // what they wrote can be read without a lock.
    dispatcher_.stop();
    loop_.join();
  }

  std::shared_ptr<FakeToolkit> toolkit_ = std::make_shared<FakeToolkit>();
  std::shared_ptr<wf::platform::Toolkit> saved_;
  Dispatcher dispatcher_;
  std::thread loop_;
  std::atomic<bool> returned_{false};
};

wf::platform::WindowSpec desc(std::string title, int width = 10, int height = 10) {
  wf::platform::WindowSpec s;
  s.title = std::move(title);
  s.width = width;
  s.height = height;
  return s;
}

// The condition is tested before the clock, so one that came true during the last sleep still
// counts as success.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST_F(DispatcherTest, RunsTasksInOrderAndStopsBehindThem) {
  // The queue is filled before the loop exists: 1, 2, 3, the stop, then 4. The loop ends at the
  // stop, so 4 is never run.
  std::vector<int> ran;  // touched only on the dispatcher thread until the loop has returned
  for (int i = 1; i <= 3; ++i) dispatcher_.run([&ran, i] { ran.push_back(i); });
  dispatcher_.stop();
  dispatcher_.run([&ran] { ran.push_back(4); });
  start();
  loop_.join();
  EXPECT_TRUE(returned_);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  // Posting to an ended loop is allowed: the task is dropped, and not run on the calling thread
  // instead.
  dispatcher_.run([&ran] { ran.push_back(5); });  // after the loop has ended
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(DispatcherTest, TaskPostedBeforeStartRunsAfterHidingAndStartingOnReady) {
  auto keepalive = toolkit_->create_window(desc("keepalive", 1, 1), {});
  auto other = toolkit_->create_window(desc("other"), {});
  auto fake_keepalive = toolkit_->wait_for_window("keepalive");
  auto fake_other = toolkit_->wait_for_window("other");
  ASSERT_TRUE(fake_keepalive && fake_other);

  std::atomic<bool> ready_started{false};
  // Starts with the wrong answer, so the check at the end fails unless on_ready has run and found
  // itself off the dispatcher thread.
  std::atomic<bool> ready_on_dispatcher{true};
  // The plain variables are written by the task and read after finish() has joined the loop. The
  // two ready flags are atomic because on_ready sets them on another thread while the task polls.
  std::thread::id task_thread;
  bool windows_hidden_at_task = false;
  bool saw_ready = false;
  bool task_on_dispatcher = false;
  dispatcher_.run([&] {
    task_thread = std::this_thread::get_id();
    task_on_dispatcher = dispatcher_.on_dispatcher_thread();
    windows_hidden_at_task = !fake_keepalive->visible() && !fake_other->visible();
    // The start-up routine has been started already; it need not have got far.
    saw_ready = wait_until([&] { return ready_started.load(); });
  });
  start([&] {
    ready_on_dispatcher = dispatcher_.on_dispatcher_thread();
    ready_started = true;
  });
  finish();
  EXPECT_TRUE(windows_hidden_at_task);
  EXPECT_TRUE(saw_ready);
  EXPECT_TRUE(task_on_dispatcher);
  EXPECT_FALSE(ready_on_dispatcher);
  EXPECT_NE(task_thread, std::this_thread::get_id());
  EXPECT_FALSE(dispatcher_.on_dispatcher_thread());
}

TEST_F(DispatcherTest, WindowThatCannotBeHiddenIsSkipped) {
  toolkit_->create_window(desc("first"), {});
  toolkit_->create_window(desc("second"), {});
  toolkit_->create_window(desc("third"), {});
  // This has to come before start(), because the loop hides the windows before its first task. The
  // failing window is the middle one, so the third shows whether hiding went on after it.
  toolkit_->wait_for_window("second")->fail_hide();
  testing::internal::CaptureStdout();
  start();
  finish();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(toolkit_->wait_for_window("first")->visible());
  EXPECT_TRUE(toolkit_->wait_for_window("second")->visible());
  EXPECT_FALSE(toolkit_->wait_for_window("third")->visible());
  // A window that cannot be hidden is passed over without a log line, unlike a task that fails.
  EXPECT_EQ(out, "");
}

// A throw ends only its own task. A std::exception is logged with its what() text, and anything
// else, such as the int 7, as unknown error.
TEST_F(DispatcherTest, FailingTaskIsLoggedAndTheNextOneRuns) {
  bool next_ran = false;
  dispatcher_.run([] { throw std::runtime_error("window vanished"); });
  dispatcher_.run([] { throw 7; });
  dispatcher_.run([&] { next_ran = true; });
  testing::internal::CaptureStdout();
  start();
  finish();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(next_ran);
  EXPECT_EQ(out,
            "[Wrenfold] Webview dispatch error: window vanished\n"
            "[Wrenfold] Webview dispatch error: unknown error\n");
}

// A task posted from inside a task is not run on the spot but goes to the end of the queue. Second
// is there already, so the order is outer, second, inner.
TEST_F(DispatcherTest, TasksPostedFromInsideATaskRunAfterIt) {
  std::vector<std::string> ran;
  dispatcher_.run([&] {
    dispatcher_.run([&] { ran.push_back("inner"); });
    ran.push_back("outer");
  });
  dispatcher_.run([&] { ran.push_back("second"); });
  start();
  // The marker runs after outer, so once it is seen, inner is in the queue and the stop from
  // finish() comes behind it. Without this wait the stop could get in ahead of inner, which would
  // then never run.
  std::promise<void> done;
  dispatcher_.run([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  finish();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "second", "inner"}));
}

// The builder runs on the dispatcher thread while the caller waits for the first call of set, even
// if the builder returns before that. The value travels as std::any, so it must be read with the
// exact type that was set: 42 as int, true as bool.
TEST_F(DispatcherTest, RunAndWaitGivesTheFirstSettledValue) {
  start();
  // Settled inside the builder, before it returns.
  EXPECT_EQ(std::any_cast<int>(dispatcher_.run_and_wait([](const SetResult& set) { set(42); })), 42);
  // True and then false, as a window's button and then its closed event report.
  auto value = dispatcher_.run_and_wait([](const SetResult& set) {
    set(true);
    set(false);
  });
  EXPECT_TRUE(std::any_cast<bool>(value));
  // Settled later by a dispatcher task, as a window's outcome would be.
  value = dispatcher_.run_and_wait([this](const SetResult& set) { dispatcher_.run([set] { set(7); }); });
  EXPECT_EQ(std::any_cast<int>(value), 7);
  // Settled with the absent value.
  EXPECT_FALSE(dispatcher_.run_and_wait([](const SetResult& set) { set({}); }).has_value());
}

TEST_F(DispatcherTest, SetResultOutlivesTheCallAndNeverBlocks) {
  start();
  // A copy that is called after run_and_wait has returned, so whatever set refers to must not live
  // on the caller's stack.
  SetResult kept;
  auto value = dispatcher_.run_and_wait([&](const SetResult& set) {
    kept = set;
    std::thread([set] { set(std::string("from a bridge thread")); }).detach();
  });
  EXPECT_EQ(std::any_cast<std::string>(value), "from a bridge thread");
  // Later calls, on the dispatcher and elsewhere, after the caller has returned: nothing happens.
  std::promise<void> done;
  dispatcher_.run([&] {
    kept(1);
    done.set_value();
  });
  // The promise is set after kept(1), so its arrival shows that the late call returned. The join
  // on the next line shows the same for a call from another thread.
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  std::thread([kept] { kept(2); }).join();
}

TEST_F(DispatcherTest, RacingSetResultCallsSettleOnce) {
  start();
  // One round may pass without the two calls overlapping; 200 rounds give the race more chances.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::thread> racers;
    auto value = dispatcher_.run_and_wait([&](const SetResult& set) {
      // Both racers start together, once the builder has made them.
      auto line = std::make_shared<wf::test::StartLine>(3);
      for (int who = 1; who <= 2; ++who) {
        racers.emplace_back([set, line, who] {
          line->arrive_and_wait();
          set(who);
        });
      }
      // The builder is the third to arrive, beside the two racers, and comes here after both
      // emplace_back calls. No value can therefore wake the test thread while racers is still
      // being filled.
      line->arrive();
    });
    int winner = std::any_cast<int>(value);
    // Which racer wins is left open. The losing call must still return, or the join below would
    // hang.
    EXPECT_TRUE(winner == 1 || winner == 2) << winner;
    for (auto& t : racers) t.join();
  }
}

TEST_F(DispatcherTest, BuilderThatFailsBeforeSettlingWakesTheCallerWithNothing) {
  start();
  testing::internal::CaptureStdout();
  auto value = dispatcher_.run_and_wait([](const SetResult&) { throw std::runtime_error("no window"); });
  // The loop logs after the builder has failed; the caller may wake first.
  std::promise<void> logged;
  // Queued behind the builder, so by the time it runs the error line is written and the capture
  // can end.
  dispatcher_.run([&] { logged.set_value(); });
  ASSERT_EQ(logged.get_future().wait_for(5s), std::future_status::ready);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(out, "[Wrenfold] Webview dispatch error: no window\n");
}

// The wait would never end here, because the builder needs the very thread that is waiting. The
// call throws instead, which ends the outer task like any failing task, and the next one runs.
TEST_F(DispatcherTest, RunAndWaitOnTheDispatcherThreadFailsInsteadOfHanging) {
  start();
  testing::internal::CaptureStdout();
  std::promise<void> next_ran;
  dispatcher_.run([this] { dispatcher_.run_and_wait([](const SetResult& set) { set(1); }); });
  dispatcher_.run([&] { next_ran.set_value(); });
  ASSERT_EQ(next_ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Wrenfold] Webview dispatch error: run_and_wait called on the dispatcher thread\n");
}

TEST_F(DispatcherTest, FailingOnReadyIsReportedAndTheLoopGoesOn) {
  // A failure of on_ready goes to standard error with the exception's type, while failing tasks
  // are logged on standard output.
  OutputCapture err(OutputCapture::Stream::err);
  start([] { throw std::runtime_error("start-up failed"); });
  EXPECT_TRUE(err.wait_for("std::runtime_error: start-up failed")) << err.text();
  // A full round trip through the queue shows that the loop still takes work.
  EXPECT_EQ(std::any_cast<int>(dispatcher_.run_and_wait([](const SetResult& set) { set(1); })), 1);
  finish();
}

TEST_F(DispatcherTest, ManyPostersAllRunOnce) {
  start();
  std::atomic<int> count{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) dispatcher_.run([&] { ++count; });
    });
  // With the posters joined first, all 8 * 500 = 4000 tasks are queued ahead of the stop. A lower
  // count would mean a lost task, a higher one a task run twice.
  for (auto& t : posters) t.join();
  finish();
  EXPECT_EQ(count, 8 * 500);
}

TEST(ProcessDispatcher, FreeFunctionsDriveTheProcessWideQueue) {
  std::atomic<bool> early{false};
  wf::webview_dispatch::run([&] { early = true; });  // the queue exists before the loop runs
  std::thread loop([] { wf::webview_dispatch::dispatcher_entry(); });
  auto value = wf::webview_dispatch::run_and_wait(
      [](const SetResult& set) { set(wf::webview_dispatch::on_dispatcher_thread()); });
  EXPECT_TRUE(std::any_cast<bool>(value));
  // This task was queued before the builder, so it has run by the time run_and_wait returns.
  EXPECT_TRUE(early);
  EXPECT_FALSE(wf::webview_dispatch::on_dispatcher_thread());
  // The typed form: the value set, the first one winning, or nothing when the builder failed first.
  using wf::webview_dispatch::SetValue;
  EXPECT_EQ(wf::webview_dispatch::run_and_wait_for<std::string>([](const SetValue<std::string>& set) {
              set("first");
              set("second");
            }),
            "first");
  EXPECT_EQ(wf::webview_dispatch::run_and_wait_for<bool>(
                [](const SetValue<bool>&) { throw std::runtime_error("no window"); }),
            std::nullopt);
  // No fixture cleans up here, so the test must end the loop itself before the thread object is
  // destroyed.
  wf::webview_dispatch::stop();
  loop.join();
}
