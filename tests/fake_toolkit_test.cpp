// SPDX-License-Identifier: GPL-3.0-or-later
// The fake toolkit stands in for the real one in the window and command tests; these cases pin the
// parts of the toolkit's contract that those tests lean on.
#include "support/fake_toolkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using wf::platform::WindowError;
using wf::test::call_bridge;
using wf::test::FakeToolkit;

namespace {

// Checks which threads run handlers, when windows count as closed, how bridge errors come back and
// where windows are placed. The tests hold a window from two sides: the handle create_window
// returns, as application code has it, and the fake found by its title, which can close the window
// from outside or show its moves. Titles therefore have to be distinct among open windows, and the
// fixed 200 by 100 size enters the placement sums.
wf::platform::WindowSpec desc(std::string title) {
  wf::platform::WindowSpec s;
  s.title = std::move(title);
  s.width = 200;
  s.height = 100;
  return s;
}

}  // namespace

TEST(FakeToolkit, ClosedHandlersRunOnceOnAnotherThreadForEitherWayOfClosing) {
  FakeToolkit toolkit;
  // Both rounds use the title "card", which works because the first window is gone before the
  // second is made.
  for (bool by_destroy : {true, false}) {
    auto window = toolkit.create_window(desc("card"), {});
    auto fake = toolkit.wait_for_window("card");
    std::atomic<int> calls{0};
    std::thread::id handler_thread;
    window->on_closed([&] {
      // Stored before the atomic increment, so once the test has read calls as 1 it can also read
      // this plain variable.
      handler_thread = std::this_thread::get_id();
      ++calls;
    });
    if (by_destroy)
      window->destroy();
    else
      fake->close_by_other_means();
    ASSERT_TRUE(fake->wait_closed());
    EXPECT_EQ(calls, 1);
    EXPECT_NE(handler_thread, std::this_thread::get_id());
    EXPECT_TRUE(toolkit.windows().empty());
    // The handle outlives its window, but using it throws, and a second destroy must not run the
    // handler again.
    EXPECT_THROW(window->destroy(), WindowError);
    EXPECT_THROW(window->run_script("1"), WindowError);
    EXPECT_EQ(calls, 1);
  }
}

TEST(FakeToolkit, RunReturnsWhenTheLastWindowIsDestroyed) {
  FakeToolkit toolkit;
  auto keepalive = toolkit.create_window(desc("keepalive"), {});
  std::atomic<bool> background_ran{false};
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> background_elsewhere{false};
  toolkit.run([&] {
    // Both flags are set before keepalive goes, because its destruction lets run return, possibly
    // before this callback has ended.
    background_elsewhere = std::this_thread::get_id() != main_thread;
    background_ran = true;
    auto card = toolkit.create_window(desc("card"), {});
    // With keepalive still open, closing the card must not end run.
    card->destroy();
    keepalive->destroy();
  });
  EXPECT_TRUE(background_ran);
  EXPECT_TRUE(background_elsewhere);
  EXPECT_TRUE(toolkit.wait_background_done());
}

TEST(FakeToolkit, BridgeCallsRunOnAWorkerAndCarryResultOrError) {
  FakeToolkit toolkit;
  std::thread::id caller = std::this_thread::get_id();
  wf::platform::Bridge bridge{
      {"add",
       [caller](const nlohmann::json& args) {
         // Running on the wrong thread shows up as a failed call, with this text in sum.error.
         if (std::this_thread::get_id() == caller) throw std::runtime_error("ran on the caller's thread");
         return nlohmann::json(args.at(0).get<int>() + args.at(1).get<int>());
       }},
      {"fail", [](const nlohmann::json&) -> nlohmann::json { throw std::runtime_error("refused"); }},
  };
  // The returned handle is dropped at once, yet the window must stay open to be found by title.
  toolkit.create_window(desc("card"), bridge);
  auto fake = toolkit.wait_for_window("card");
  auto sum = call_bridge(*fake, "add", {2, 3});
  EXPECT_TRUE(sum.ok) << sum.error;
  EXPECT_EQ(sum.result, 5);
  auto failed = call_bridge(*fake, "fail");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "refused");
  // An unknown method gives a failed answer and no exception.
  EXPECT_FALSE(call_bridge(*fake, "missing").ok);
}

TEST(FakeToolkit, PlacesWindowsAndReadsScreens) {
  FakeToolkit toolkit;
  toolkit.set_screens({{1000, 800}, {500, 400}});
  auto centred = toolkit.create_window(desc("centred"), {});
  // Centred on the first screen: (1000 - 200) / 2 = 400 and (800 - 100) / 2 = 350.
  EXPECT_EQ(centred->position(), (wf::platform::Point{400, 350}));
  auto placed_spec = desc("placed");
  placed_spec.position = wf::platform::Point{5, 6};
  auto placed = toolkit.create_window(placed_spec, {});
  EXPECT_EQ(placed->position(), (wf::platform::Point{5, 6}));
  placed->move({7, 8});
  // The starting position is not recorded as a move, so only the later one is listed.
  EXPECT_EQ(toolkit.wait_for_window("placed")->moves(), (std::vector<wf::platform::Point>{{7, 8}}));
  EXPECT_EQ(toolkit.screens().size(), 2u);
  toolkit.fail_screens();
  EXPECT_THROW(toolkit.screens(), WindowError);
  // No such window ever appears, so the whole wait is spent; the short limit keeps the test quick.
  EXPECT_EQ(toolkit.wait_for_window("absent", 10ms), nullptr);
}
