// SPDX-License-Identifier: GPL-3.0-or-later
// Screenshots of the three card windows for the documentation: runs only when WF_SCREENSHOT_DIR
// names a folder (scripts/screenshots), in a session with a compositor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "account/auth.h"
#include "correction/never_change.h"
#include "desktop/gtk_env.h"
#include "platform/services.h"
#include "storage/app_state.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"
#include "windows/auth_window.h"
#include "windows/card_frame.h"
#include "windows/popup.h"
#include "windows/settings_window.h"

using namespace std::chrono_literals;

namespace {

// Takes the window count from before the window was asked for, so a caller must read it ahead of
// starting the call that opens one. The newest window is the last in the toolkit's list. It is
// returned only after its page has a size, has loaded and has finished its animations.
std::shared_ptr<wf::platform::Window> newest_after(std::size_t before) {
  EXPECT_TRUE(wf::test::wait_until([&] { return wf::test::gtk_toolkit()->windows().size() > before; }));
  auto w = wf::test::gtk_toolkit()->windows().back();
  EXPECT_TRUE(wf::test::eval_until(*w, "innerHeight > 0 && document.readyState === 'complete'"));
  // Past the fade-in, however slowly a loaded machine runs it.
  EXPECT_TRUE(wf::test::eval_until(*w,
                                   "document.getAnimations().length === 0 && "
                                   "getComputedStyle(document.querySelector('.card')).opacity === '1'"));
  std::this_thread::sleep_for(600ms);  // and the compositor has drawn its last frame
  return w;
}

void shoot(wf::platform::Window& w, const std::string& file) {
  auto g = wf::test::x_geometry(wf::platform::linux_os::x11_id(w));
  const int m = 24;
  // The crop adds 24 pixels on each side for rim and shadow, and clamps the offset at the screen's
  // edge. A 460x280 window at (800, 24) gives 508x328+776+0.
  std::string crop = std::to_string(g.width + 2 * m) + "x" + std::to_string(g.height + 2 * m) + "+" +
                     std::to_string(std::max(0, g.x - m)) + "+" + std::to_string(std::max(0, g.y - m));
  // The picture is cut from the root window, since the shadow is drawn outside the card's own
  // window. The pointer first goes to the far corner so that it neither shows nor leaves a hover
  // effect, and +repage drops the crop offset from the saved image.
  wf::test::sh("xdotool mousemove 4000 4000; import -window root -crop " + crop + " +repage '" + file + "'");
}

// Start at login as the settings window shows it, switched on.
class OnAutostart : public wf::platform::Autostart {
 public:
  // Fixed answer, so the picture does not depend on the machine, and set() changes nothing on it.
  State state() override { return State::on; }
  void set(bool) override {}
};

// Takes five pictures in turn: sign-in, popup, popup with choices, settings, settings scrolled
// down. Each window is destroyed before the next opens, so only one card stands on the backdrop.
TEST(Screenshots, CardWindows) {
  const char* dir = std::getenv("WF_SCREENSHOT_DIR");
  if (dir == nullptr) GTEST_SKIP() << "WF_SCREENSHOT_DIR not set";
  wf::test::TempDir appdata;
  wf::test::ScopedEnv env{"APPDATA", appdata.str().c_str()};
  wf::test::FakeBackend fake;
  fake.install();
  wf::app_state::use_store(wf::app_state::make_store());

  // A plain desktop behind the cards, so their rim and shadow show.
  auto screen = wf::test::gtk_toolkit()->screens().at(0);
  wf::platform::WindowSpec backdrop;
  backdrop.title = "backdrop";
  backdrop.html = "<!doctype html><body style='margin:0;background:#d8dbe2'></body>";
  backdrop.width = screen.width;
  backdrop.height = screen.height;
  backdrop.position = wf::platform::Point{0, 0};
  backdrop.frameless = true;
  auto back = wf::test::gtk_toolkit()->create_window(backdrop, {});
  ASSERT_TRUE(wf::test::eval_until(*back, "innerHeight > 0"));

  // Counted after the backdrop exists, so that the backdrop is not taken for the new window.
  std::size_t before = wf::test::gtk_toolkit()->windows().size();
  // The call returns only when its window is settled, so it runs on a thread of its own while this
  // one takes the picture. The window must be destroyed before the wait, or the wait would not
  // end.
  auto signin = std::async(std::launch::async, wf::auth_window::show_sign_in);
  auto w = newest_after(before);
  shoot(*w, std::string(dir) + "/signin.png");
  wf::card_frame::destroy_quietly(w);
  signin.wait();

  before = wf::test::gtk_toolkit()->windows().size();
  auto popup = std::async(std::launch::async, [] {
    return wf::popup::show_confirmation("I recieve alot of emails becuase of my freind's wierd newsletter.",
                                        "I receive a lot of emails because of my friend's weird newsletter.");
  });
  w = newest_after(before);
  shoot(*w, std::string(dir) + "/popup.png");
  // The same popup with one change refused (its original words back) and the next one focused.
  wf::test::eval(*w, R"JS(const changes = document.querySelectorAll("#diff .change");
      changes[1].click();
      changes[2].focus();
      return true;)JS");
  std::this_thread::sleep_for(300ms);
  shoot(*w, std::string(dir) + "/popup-choice.png");
  wf::card_frame::destroy_quietly(w);
  popup.wait();

  // Signing in waits until the sign-in picture is done; the settings window needs a session to
  // show usage.
  fake.sign_in();
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Year, month and day with two dashes take 10 characters plus the terminator, which fits in 16.
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  fake.set_usage_rows(nlohmann::json::array({{{"plan", "free"}, {"tokens_used", 1234}, {"day", day}}}));
  wf::never_change::use_list(nullptr);
  wf::never_change::list()->add("Wrenfold Zo\u00eb Kubernetes Aoife");
  // The services are shared by the whole process, so the real entry is kept and put back once the
  // settings window is gone.
  auto saved_autostart = wf::platform::services().autostart;
  wf::platform::services().autostart = std::make_shared<OnAutostart>();
  before = wf::test::gtk_toolkit()->windows().size();
  // Unlike the two calls above, this one does not wait for its window to close, so it needs no
  // thread.
  wf::settings_window::open_settings();
  w = newest_after(before);
  // The usage arrives after the page has loaded. The 1234 tokens of the fake row appear as 1,234,
  // and only then is the picture worth taking.
  ASSERT_TRUE(wf::test::eval_until(*w, "document.getElementById('usage').textContent.includes('1,234')"));
  shoot(*w, std::string(dir) + "/settings.png");
  // Scrolled down to the never-change list and the start-up switch.
  wf::test::eval(*w, R"JS(document.querySelector(".card").scrollTop = 10000; return true;)JS");
  std::this_thread::sleep_for(300ms);
  shoot(*w, std::string(dir) + "/settings-words.png");
  wf::card_frame::destroy_quietly(w);
  wf::platform::services().autostart = saved_autostart;
  wf::never_change::use_list(nullptr);
  wf::card_frame::destroy_quietly(back);
}

}  // namespace
