// SPDX-License-Identifier: GPL-3.0-or-later
// Start at login: the switch's logic over a fake of the platform side.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/services.h"
#include "storage/start_at_login.h"
#include "support/capture.h"
#include "support/temp_dir.h"

using wf::platform::Autostart;
using wf::platform::AutostartError;
using State = Autostart::State;

// ------------------------------------------------------------------ the switch

namespace {

class FakeAutostart : public Autostart {
 public:
  State state() override { return state_; }
  void set(bool on) override {
    ++sets;
    if (fail) throw AutostartError("the folder is read-only");
    state_ = on ? State::on : State::off;
  }
  State state_ = State::unset;
  bool fail = false;
  int sets = 0;
};

class Switch : public ::testing::Test {
 protected:
  // The fixture keeps its own pointer to the fake, so a test can steer and inspect the object that
  // the switch reaches through services().
  void SetUp() override { wf::platform::services().autostart = fake; }
  void TearDown() override { wf::platform::services().autostart.reset(); }
  std::shared_ptr<FakeAutostart> fake = std::make_shared<FakeAutostart>();
};

}  // namespace

TEST_F(Switch, TurnsOnAndOffAndSaysSo) {
  wf::test::OutputCapture out;
  EXPECT_TRUE(wf::start_at_login::available());
  EXPECT_FALSE(wf::start_at_login::enabled());
  EXPECT_TRUE(wf::start_at_login::set(true));
  EXPECT_TRUE(wf::start_at_login::enabled());
  // The result is the state in force after the call, not a success flag, so a successful
  // switch-off returns false.
  EXPECT_FALSE(wf::start_at_login::set(false));
  EXPECT_EQ(out.text(), "[Wrenfold] Start at login: ON\n[Wrenfold] Start at login: OFF\n");
}

TEST_F(Switch, AFailureIsLoggedAndTheSwitchShowsWhatIsInForce) {
  fake->state_ = State::on;
  fake->fail = true;
  wf::test::OutputCapture out;
  // The fake throws before it touches state_, so the switch is still on and true comes back
  // although false was asked for.
  EXPECT_TRUE(wf::start_at_login::set(false));
  EXPECT_EQ(out.text(), "[Wrenfold] Could not change start at login: the folder is read-only\n");
}

TEST_F(Switch, ADevelopmentBuildLeavesItOffAndWritesNothing) {
  if (WRENFOLD_PACKAGED) GTEST_SKIP() << "the packaged build turns it on at its first start";
  wf::start_at_login::apply_default();
  EXPECT_EQ(fake->sets, 0);
  EXPECT_FALSE(wf::start_at_login::enabled());
}

TEST_F(Switch, APackagedBuildTurnsItOnOnlyWhereNobodyChose) {
  if (!WRENFOLD_PACKAGED) GTEST_SKIP() << "a development build leaves it off";
  for (State before : {State::unset, State::on, State::off}) {
    fake->state_ = before;
    // The three rounds share one fake, so the counter restarts in each. Starting from unset
    // expects one write and on; starting from off expects none, and off stays.
    fake->sets = 0;
    wf::start_at_login::apply_default();
    EXPECT_EQ(fake->sets, before == State::unset ? 1 : 0);
    EXPECT_EQ(fake->state_, before == State::unset ? State::on : before);
  }
}

TEST(SwitchWithoutPlatform, IsNotOffered) {
  wf::platform::services().autostart.reset();
  EXPECT_FALSE(wf::start_at_login::available());
  EXPECT_FALSE(wf::start_at_login::enabled());
  EXPECT_FALSE(wf::start_at_login::set(true));
  // There is nothing to compare here: the test passes if the call returns without throwing.
  wf::start_at_login::apply_default();
}
