// SPDX-License-Identifier: GPL-3.0-or-later
// The KDE road on a real headless KWin with the real KDE portal (scripts/test.d/53-kwin-portal):
// synthetic copy and paste through the portal's remote desktop keyboard into a GTK 3 text window,
// the clipboard through data control, the global shortcuts Wrenfold asks the desktop for, and the
// real wrenfold executable correcting a selection there, started by `wrenfold --run correction`.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <algorithm>
#include <cstdlib>

#include "e2e/e2e_support.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/wayland/data_control_clipboard.h"
#include "platform/linux/wayland/portal_global_shortcuts.h"
#include "platform/linux/wayland/portal_remote_desktop.h"
#include "platform_desktop/x_session.h"
#include "support/temp_dir.h"

extern char** environ;

namespace wf::platform::linux_os::wayland {
namespace {

using namespace std::chrono_literals;
using test::desktop::sh;
using test::desktop::start_gtk_thread;
using test::desktop::wait_until;

// The target: a top-level GTK 3 window with a text view, on Wayland (the X11 helpers' windows are
// focused through X).
class TargetWindow {
 public:
  explicit TargetWindow(const std::string& title) {
    run_on_gtk_thread([&] {
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
      gtk_window_set_default_size(GTK_WINDOW(window_), 600, 300);
      view_ = gtk_text_view_new();
      gtk_container_add(GTK_CONTAINER(window_), view_);
      gtk_widget_show_all(window_);
    });
  }
  ~TargetWindow() {
    run_on_gtk_thread([&] { gtk_widget_destroy(window_); });
  }
  std::string text() {
    std::string t;
    run_on_gtk_thread([&] {
      GtkTextIter a, b;
      gtk_text_buffer_get_bounds(buffer(), &a, &b);
      gchar* s = gtk_text_buffer_get_text(buffer(), &a, &b, FALSE);
      t = s;
      g_free(s);
    });
    return t;
  }
  void set_text(const std::string& t) {
    run_on_gtk_thread([&] { gtk_text_buffer_set_text(buffer(), t.c_str(), -1); });
  }
  void select(int start, int end) {
    run_on_gtk_thread([&] {
      GtkTextIter a, b;
      gtk_text_buffer_get_iter_at_offset(buffer(), &a, start);
      gtk_text_buffer_get_iter_at_offset(buffer(), &b, end);
      gtk_text_buffer_select_range(buffer(), &a, &b);
    });
  }
  // Waits until the compositor has given the window the keyboard.
  bool focus() {
    run_on_gtk_thread([&] {
      gtk_window_present(GTK_WINDOW(window_));
      gtk_widget_grab_focus(view_);
    });
    return wait_until(
        [&] {
          bool f = false;
          run_on_gtk_thread(
              [&] { f = gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) && gtk_widget_has_focus(view_); });
          return f;
        },
        10s);
  }

 private:
  GtkTextBuffer* buffer() { return gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)); }
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
};

class KWin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WF_KWIN_SESSION")) GTEST_SKIP() << "needs scripts/test.d/53-kwin-portal";
    start_gtk_thread();
  }
};

TEST_F(KWin, CopyAndPasteKeysThroughThePortalWithTheClipboardThroughDataControl) {
  // A clipboard of this test's own: the connection's thread goes on after it, dispatching nothing
  // more to it.
  const auto clipboard = DataControlClipboard::create(WaylandConnection::open());
  ASSERT_TRUE(clipboard) << "KWin offers no data control";
  test::TempDir data;
  auto session = std::make_shared<RemoteDesktopSession>(
      std::make_shared<PortalBus>(),
      RemoteDesktopSession::Options{data.path() / "remote-desktop-token", true, 60s});
  PortalKeyInjector keys(session);

  TargetWindow target("wf-kwin-target");
  target.set_text("Before. I recieve teh letter. After.");
  ASSERT_TRUE(target.focus());
  target.select(8, 28);

  // What the user had on the clipboard, in each of its formats.
  const struct {
    const char* type;
    std::string bytes;
  } cases[] = {
      {"text/plain;charset=utf-8", "what the user had"},
      {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes", 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    test::write_file(data.path() / "before", c.bytes);
    sh("wl-copy --type '" + std::string(c.type) + "' < '" + (data.path() / "before").string() + "'");
    ASSERT_TRUE(wait_until(
        [&] { return sh("wl-paste --list-types 2>/dev/null").find(c.type) != std::string::npos; }));
    auto kept = clipboard->save_content();
    ASSERT_TRUE(kept);

    // The capture: the clipboard emptied, the copy key sent, the selection read back.
    clipboard->write_text("");
    for (const char* modifier : {"ctrl", "alt", "shift"}) keys.release_key(modifier);
    keys.send("ctrl+c");
    std::string selected;
    ASSERT_TRUE(wait_until([&] { return !(selected = clipboard->read_text()).empty(); }, 10s));
    EXPECT_EQ(selected, "I recieve teh letter");

    // The paste-back, then what the user had, back in its format.
    clipboard->write_text("I receive the letter");
    keys.send("ctrl+v");
    EXPECT_TRUE(wait_until([&] { return target.text() == "Before. I receive the letter. After."; }, 10s))
        << target.text();
    ASSERT_TRUE(clipboard->restore_content(*kept));
    EXPECT_EQ(sh("wl-paste --no-newline --type '" + std::string(c.type) + "' 2>/dev/null"), c.bytes);

    target.set_text("Before. I recieve teh letter. After.");
    target.select(8, 28);
  }
  // The permission KDE gave is not one it remembers (remote desktop version 1): no token is kept.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "remote-desktop-token"));
}

// What KDE's portal was asked, seen on the session bus by a monitor the test starts (and stops by
// its PID): the calls of the desktop's own global shortcuts interface.
class BusMonitor {
 public:
  explicit BusMonitor(const std::filesystem::path& log) : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string rule = "type='method_call',interface='org.freedesktop.impl.portal.GlobalShortcuts'";
    char* argv[] = {const_cast<char*>("dbus-monitor"), const_cast<char*>("--session"), rule.data(), nullptr};
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // It says when it listens (the bus's NameLost of its own name).
    wait_until([&] { return !test::read_file(log_).empty(); }, 10s);
  }
  ~BusMonitor() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string text() const { return test::read_file(log_); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

TEST_F(KWin, GlobalShortcutsAreAskedForWithWrenfoldsCombinations) {
  test::TempDir dir;
  BusMonitor monitor(dir.path() / "monitor.log");
  auto bus = std::make_shared<PortalBus>();
  ASSERT_TRUE(global_shortcuts_offered(*bus));
  std::vector<std::string> notices;
  PortalHotkeys hotkeys(
      bus, [&](const std::string& n) { notices.push_back(n); }, 60s);
  hotkeys.bind("correction", "ctrl+alt+d", [] {});
  hotkeys.bind("voice", "ctrl+alt+v", [] {});
  // The last binding, as KDE's portal got it: both commands with Wrenfold's combinations.
  ASSERT_TRUE(wait_until([&] { return monitor.text().find("string \"voice\"") != std::string::npos; }, 10s))
      << monitor.text();
  const std::string seen = monitor.text();
  const std::string last = seen.substr(seen.rfind("member=BindShortcuts"));
  for (const char* expected : {"string \"correction\"", "string \"CTRL+ALT+d\"", "string \"voice\"",
                               "string \"CTRL+ALT+v\"", "string \"Correct the selected text\""})
    EXPECT_NE(last.find(expected), std::string::npos) << expected << " in\n" << last;
  // KDE 5.27 assigns no keys to a program outside a sandbox: that is said, with the command to bind.
  for (const auto& [command, trigger] : hotkeys.assigned()) {
    if (!trigger.empty()) continue;
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [&](const std::string& n) {
      return n.find("wrenfold --run " + command) != std::string::npos;
    })) << command;
  }
}

// The whole correction road in the real app on KDE: the command a user binds in KDE's shortcut
// settings starts it; the selection is copied and the correction pasted with the portal's keys; what
// the user had on the clipboard comes back in its format.
class KWinEndToEnd : public test::e2e::EndToEnd {
 protected:
  void SetUp() override {
    if (!std::getenv("WF_KWIN_SESSION") || !std::getenv("WF_E2E_BACKEND_URL"))
      GTEST_SKIP() << "needs scripts/test.d/53-kwin-portal";
    start_gtk_thread();
    backend_ = std::getenv("WF_E2E_BACKEND_URL");
  }
};

TEST_F(KWinEndToEnd, CorrectionByTheRunCommandWithThePortalsKeys) {
  const struct {
    const char* type;
    std::string bytes;
  } cases[] = {
      {"text/plain;charset=utf-8", "what the user had"},
      {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes", 30)},
  };
  sign_in_beforehand();
  write_settings("auto");
  const std::string program = test::e2e::env_or("WF_E2E_APP", "build/bin/wrenfold");
  test::e2e::App app(appdata_.path(), backend_);
  ASSERT_TRUE(app.wait_output("[Wrenfold] Desktop: KDE Plasma on Wayland")) << app.output();
  ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: ")) << app.output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    TargetWindow target("wf-kwin-app-target");
    target.set_text("Before. I recieve teh letter. After.");
    ASSERT_TRUE(target.focus());
    target.select(8, 28);
    test::write_file(appdata_.path() / "before", c.bytes);
    sh("wl-copy --type '" + std::string(c.type) + "' < '" + (appdata_.path() / "before").string() + "'");
    ASSERT_TRUE(wait_until(
        [&] { return sh("wl-paste --list-types 2>/dev/null").find(c.type) != std::string::npos; }));
    int status = -1;
    sh(program + " --run correction 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(wait_until([&] { return target.text() == "Before. I receive the letter. After."; }, 15s))
        << target.text() << "\n"
        << app.output();
    EXPECT_TRUE(wait_until([&] {
      return sh("wl-paste --no-newline --type '" + std::string(c.type) + "' 2>/dev/null") == c.bytes;
    })) << app.output();
  }
  // What KDE asks of the user is in the log (and the settings window).
  EXPECT_NE(app.output().find("KDE Plasma asks whether Wrenfold may control the keyboard"), std::string::npos)
      << app.output();
  expect_no_toolkit_complaints(app);
}

}  // namespace
}  // namespace wf::platform::linux_os::wayland
