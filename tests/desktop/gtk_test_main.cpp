// SPDX-License-Identifier: GPL-3.0-or-later
// Entry of the desktop tests: the GTK loop owns the main thread (as in the application) with a
// hidden keep-alive window, the window dispatcher runs beside it, and the tests run on the toolkit's
// background thread.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "desktop/gtk_env.h"
#include "platform/linux/card_app_side.h"
#include "platform/linux/gtk_toolkit.h"
#include "platform/services.h"
#include "windows/webview_dispatch.h"

namespace wf::test {
std::shared_ptr<platform::Toolkit>& gtk_toolkit() {
  static std::shared_ptr<platform::Toolkit> t;
  return t;
}
}  // namespace wf::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The pointer rests in the screen's corner, away from every window, so that no real pointer
  // motion reaches the pages under test.
  if (std::system("xdotool mousemove 4000 4000 >/dev/null 2>&1") != 0) std::fputs("xdotool failed\n", stderr);
  // WF_TEST_CARD_HOST: the app's toolkit, its card process lingering WF_TEST_CARD_LINGER_MS (default
  // 2000) after the last card window.
  std::shared_ptr<wf::platform::Toolkit> toolkit;
  if (std::getenv("WF_TEST_CARD_HOST") != nullptr) {
    const char* linger = std::getenv("WF_TEST_CARD_LINGER_MS");
    toolkit = std::make_shared<wf::platform::linux_os::CardProcessToolkit>(
        wf::platform::linux_os::card_process_program(),
        std::chrono::milliseconds(linger ? std::atoi(linger) : 2000));
  } else {
    toolkit = std::make_shared<wf::platform::linux_os::GtkToolkit>();
  }
  wf::test::gtk_toolkit() = toolkit;
  wf::platform::services().toolkit = toolkit;
  wf::platform::WindowSpec keepalive;
  keepalive.title = "keepalive";
  keepalive.width = 1;
  keepalive.height = 1;
  toolkit->create_window(keepalive, {});
  toolkit->run([] {
    std::thread([] { wf::webview_dispatch::dispatcher_entry(); }).detach();
    // Once a task has run, the dispatcher has hidden the keep-alive window and no test window.
    wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& done) { done(true); });
    int rc = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  });
  return 1;
}
