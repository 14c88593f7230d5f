// SPDX-License-Identifier: GPL-3.0-or-later
// End to end on Wayland: the real wrenfold executable in a headless sway session against the
// standalone fake backend, with GTK 3 text windows of the test's own as targets, keys from a
// virtual keyboard (the hotkey reaches Wrenfold through the sway binding it set up) and the
// clipboard set and read with wl-clipboard. Run by scripts/test.d/52-e2e-sway.
#include <nlohmann/json.hpp>

#include <csignal>

#include "e2e/e2e_support.h"
#include "platform/linux/wayland/sway_ipc.h"
#include "platform_desktop/sni_watcher.h"
#include "wayland/sway_session.h"

namespace {

using namespace wf::test::e2e;
using namespace wf::test::sway;

class SwayEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    if (!std::getenv("SWAYSOCK") || !std::getenv("WF_E2E_BACKEND_URL"))
      GTEST_SKIP() << "needs scripts/test.d/52-e2e-sway";
    start_gtk_thread();
    backend_ = std::getenv("WF_E2E_BACKEND_URL");
  }

  // Started, signed in, with its hotkeys bound in sway.
  void wait_started(App& app) {
    ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: ")) << app.output();
    ASSERT_TRUE(app.wait_output("[Wrenfold] Desktop: sway on Wayland")) << app.output();
  }

  void press_hotkey(TextViewWindow& target, const std::string& title) {
    ASSERT_TRUE(focus(title, &target));
    keys().send("ctrl+alt+d");
  }

  // Waits until the popup covers its place at the top right of the screen as it was `before`.
  bool wait_popup(const ScreenShot& before) {
    return wait_until(
        [&] { return changed_inside_and_outside(before, screen(appdata_.path() / "now.ppm")).first > 20; },
        15s);
  }
};

// The road of one correction in both modes, with what the user had on the clipboard (a text, an
// image) back afterwards in every format.
TEST_F(SwayEndToEnd, CorrectionPastesThroughTheSwayBindingAndTheClipboardComesBack) {
  const struct {
    const char* mode;
    const char* before_type;
    std::string before;
  } cases[] = {
      {"auto", "text/plain;charset=utf-8", "what the user had"},
      {"auto", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes", 30)},
      {"confirm", "text/plain;charset=utf-8", "what the user had"},
      {"confirm", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes", 30)},
  };
  sign_in_beforehand();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " with " + c.before_type);
    write_settings(c.mode);
    App app(appdata_.path(), backend_);
    wait_started(app);
    ASSERT_TRUE(wait_until([] { return windows().titles.empty(); }));
    TextViewWindow target("wf-sway-target");
    ASSERT_TRUE(wait_until([] { return has_window("wf-sway-target"); }));
    target.set_text("Before. I recieve teh letter. After.");
    target.select(8, 29);
    const auto file = appdata_.path() / "before";
    wf::test::write_file(file, c.before);
    CopiedByAnother before(file, c.before_type);
    ASSERT_TRUE(wait_until([&] { return paste(c.before_type) == c.before; }));
    ASSERT_TRUE(focus("wf-sway-target", &target));
    const ScreenShot before_popup = settled_screen(appdata_.path() / "before.ppm");
    press_hotkey(target, "wf-sway-target");
    if (std::string(c.mode) == "confirm") {
      // A surface above the windows, at its place at the top right, not a window of sway's tree.
      ASSERT_TRUE(wait_until(
          [&] {
            return changed_inside_and_outside(before_popup, screen(appdata_.path() / "now.ppm")).first > 20;
          },
          15s))
          << app.output();
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(changed_inside_and_outside(before_popup, screen(appdata_.path() / "popup.ppm")).second, 0);
      EXPECT_FALSE(has_window(kPopup));
      keys().send("enter");
    }
    EXPECT_TRUE(wait_until([&] { return target.text() == "Before. I receive the letter. After."; }, 10s))
        << target.text() << "\n"
        << app.output();
    EXPECT_TRUE(wait_until([&] { return paste(c.before_type) == c.before; })) << app.output();
    const std::string types = sh("wl-paste --list-types");
    EXPECT_NE(types.find(c.before_type), std::string::npos) << types;
    expect_no_toolkit_complaints(app);
  }
}

// The same window, told by sway's tree (the sway road) and by the foreign-toplevel protocol (a
// wlroots desktop Wrenfold knows no more of, where the user's own binding runs `wrenfold --run`):
// the window the text came from gets the paste, also after the focus went elsewhere meanwhile;
// when it closes while the popup is open and another opens with the same text selected, the paste
// goes nowhere, the user is told and the correction waits on the clipboard.
TEST_F(SwayEndToEnd, ThePasteGoesOnlyIntoTheWindowOfTheText) {
  const struct {
    const char* road;
    std::vector<std::string> env;
    const char* desktop_line;
    bool users_binding;
  } roads[] = {
      {"sway", {}, "[Wrenfold] Desktop: sway on Wayland", false},
      {"other wlroots",
       {"-SWAYSOCK", "XDG_CURRENT_DESKTOP=river"},
       "[Wrenfold] Desktop: this wlroots desktop on Wayland",
       true},
  };
  sign_in_beforehand();
  write_settings("confirm");
  const std::string program = env_or("WF_E2E_APP", "build/bin/wrenfold");
  std::vector<pid_t> cards;  // the card-window process of the case before
  for (const auto& road : roads)
    for (bool closes : {false, true}) {
      SCOPED_TRACE(std::string(road.road) + (closes ? ": the window closes" : ": the window stays"));
      // A start of its own for each case, once the card-window process of the one before has ended
      // with its app.
      ASSERT_TRUE(wait_until([&] {
        return std::none_of(cards.begin(), cards.end(), [](pid_t p) { return ::kill(p, 0) == 0; });
      }));
      App app(appdata_.path(), backend_, "app", road.env);
      ASSERT_TRUE(app.wait_output(road.desktop_line)) << app.output();
      ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: ")) << app.output();
      if (road.users_binding) {
        EXPECT_TRUE(
            app.wait_output("[Wrenfold] Wrenfold cannot set up ctrl+alt+d on this wlroots desktop: bind it "
                            "to the command \"wrenfold --run correction\" in the desktop's keyboard "
                            "settings."))
            << app.output();
        sh("swaymsg \"bindsym --no-repeat Ctrl+Mod1+d exec '" + program + "' --run correction\"");
      }
      // The windows of the case before are gone from sway's tree and the screen first.
      ASSERT_TRUE(wait_until([] { return windows().titles.empty(); }));
      auto first = std::make_unique<TextViewWindow>("wf-sway-first");
      ASSERT_TRUE(wait_until([] { return has_window("wf-sway-first"); }));
      first->set_text("I recieve teh letter.");
      first->select(0, 21);
      // What the user had copied before, held by another program.
      wf::test::write_file(appdata_.path() / "had", "what the user had");
      CopiedByAnother had(appdata_.path() / "had", "text/plain;charset=utf-8");
      ASSERT_TRUE(wait_until([] { return paste() == "what the user had"; }));
      ASSERT_TRUE(focus("wf-sway-first", first.get()));
      const ScreenShot before = settled_screen(appdata_.path() / "before.ppm");
      press_hotkey(*first, "wf-sway-first");
      ASSERT_TRUE(wait_popup(before)) << app.output();
      if (closes) first.reset();
      TextViewWindow other("wf-sway-other");
      other.set_text("I recieve teh letter.");
      // A selection elsewhere takes the primary selection, and GTK then clears the first one's.
      if (closes) other.select(0, 21);
      ASSERT_TRUE(
          wait_until([&] { return has_window("wf-sway-other") && has_window("wf-sway-first") != closes; }));
      keys().send("enter");
      if (closes) {
        EXPECT_TRUE(app.wait_output("The window with your text was closed, so nothing was pasted."))
            << app.output();
        EXPECT_TRUE(wait_until([] { return paste() == "I receive the letter."; })) << paste();
      } else {
        EXPECT_TRUE(wait_until([&] { return first->text() == "I receive the letter."; }, 10s))
            << first->text() << "\n"
            << app.output();
        // The command ends by giving the clipboard back; the app is not ended in the middle.
        EXPECT_TRUE(wait_until([] { return paste() == "what the user had"; })) << paste();
      }
      EXPECT_EQ(other.text(), "I recieve teh letter.");
      cards = app.child_pids("wrenfold-cards");
    }
}

// `wrenfold --run correction` starts the correction in the running instance, as a desktop's own
// binding would; a second start says that one runs; with none running `--run` says so. The layer
// follows the session: DISPLAY set beside a Wayland session keeps the Wayland layer, and a
// session that calls itself X11 gets the X11 one (which needs an X server that is not there).
TEST_F(SwayEndToEnd, RunCommandSecondStartAndTheLayerOfTheSession) {
  sign_in_beforehand();
  write_settings("auto");
  const std::string program = env_or("WF_E2E_APP", "build/bin/wrenfold");
  {
    App app(appdata_.path(), backend_, "app", {"DISPLAY=:97"});
    wait_started(app);
    TextViewWindow target("wf-sway-run");
    ASSERT_TRUE(wait_until([] { return has_window("wf-sway-run"); }));
    target.set_text("I recieve teh letter.");
    target.select(0, 21);
    ASSERT_TRUE(focus("wf-sway-run", &target));
    int status = -1;
    sh(program + " --run correction 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(wait_until([&] { return target.text() == "I receive the letter."; }, 10s))
        << target.text() << "\n"
        << app.output();
    const std::string usage = sh(program + " --run everything 2>&1", &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(trim(usage), "Usage: wrenfold --run correction|voice");

    App second(appdata_.path(), backend_, "second");
    ASSERT_TRUE(wait_until([] { return has_window("Wrenfold"); }, 10s)) << second.output();
    ASSERT_TRUE(focus("Wrenfold"));
    keys().send("enter");
    auto second_status = second.wait_exit(5s);
    ASSERT_TRUE(second_status.has_value());
    EXPECT_EQ(*second_status, 0);
    EXPECT_EQ(trim(second.output()), "[Wrenfold] Already running \u2014 exiting.");
  }
  int status = -1;
  const std::string none = sh(program + " --run voice 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(trim(none), "Wrenfold is not running: start it first, then use \"wrenfold --run voice\".");

  App x11(appdata_.path(), backend_, "x11", {"XDG_SESSION_TYPE=x11", "-DISPLAY"});
  auto x11_status = x11.wait_exit(10s);
  ASSERT_TRUE(x11_status.has_value()) << x11.output();
  EXPECT_EQ(*x11_status, 1);
  EXPECT_NE(x11.output().find("Wrenfold cannot start on this desktop: "), std::string::npos) << x11.output();
  EXPECT_EQ(x11.output().find("on Wayland"), std::string::npos) << x11.output();
}

// The bindings Wrenfold sets up in a real sway: a press runs the program with `--run NAME`, a moved
// hotkey leaves no binding behind, and a combination that the user's sway config binds (the
// session's config binds ctrl+alt+f12) is refused with words, never taken over.
TEST_F(SwayEndToEnd, SwayBindingsRunTheCommandAndLeaveTheUsersOwn) {
  const auto marks = appdata_.path() / "marks";
  const auto program = appdata_.path() / "marker";
  wf::test::write_file(program, "#!/bin/sh\necho \"$*\" >>'" + marks.string() + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  wl::SwayBindings bindings(std::getenv("SWAYSOCK"), program);
  // The commands run so far, in sorted order: sway starts each on its own, so they may end in any.
  auto marked = [&] {
    std::istringstream in(wf::test::read_file(marks));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  using Lines = std::vector<std::string>;
  wf::test::write_file(marks, "");
  TextViewWindow target("wf-sway-bindings");
  ASSERT_TRUE(focus("wf-sway-bindings", &target));

  bindings.bind("correction", "shift+q", [] {});
  bindings.bind("voice", "ctrl+shift+f9", [] {});
  keys().send("shift+q");
  keys().send("ctrl+shift+f9");
  EXPECT_TRUE(wait_until([&] { return marked() == Lines{"--run correction", "--run voice"}; }));
  EXPECT_EQ(target.text(), "");  // sway swallowed the bound key
  // The correction moves to ctrl+alt+j: shift+q types into the window again.
  bindings.unbind("correction");
  bindings.bind("correction", "ctrl+alt+j", [] {});
  keys().send("shift+q");
  EXPECT_TRUE(wait_until([&] { return target.text() == "Q"; })) << target.text();
  keys().send("ctrl+alt+j");
  EXPECT_TRUE(wait_until([&] {
    return marked() == Lines{"--run correction", "--run correction", "--run voice"};
  }));

  try {
    bindings.bind("correction", "ctrl+alt+f12", [] {});
    ADD_FAILURE() << "the user's own binding was taken over";
  } catch (const wf::platform::KeyboardError& e) {
    EXPECT_EQ(std::string(e.what()), "sway's config already binds Ctrl+Mod1+F12 to something else.");
  }
  bindings.unbind("correction");
  bindings.unbind("voice");
}

// The tray icon is a StatusNotifierItem wherever a host runs; without one the log says why there is
// no icon, and GTK's X11-only tray is never tried.
TEST_F(SwayEndToEnd, TrayOnAStatusNotifierHostAndWordsWithoutOne) {
  sign_in_beforehand();
  write_settings("auto");
  {
    App app(appdata_.path(), backend_);
    wait_started(app);
    EXPECT_TRUE(app.wait_output("[Wrenfold] No tray icon: this desktop runs no StatusNotifierItem host."))
        << app.output();
    expect_no_toolkit_complaints(app);
  }
  TestWatcher watcher;
  ASSERT_TRUE(watcher.owns_name()) << "another StatusNotifierWatcher runs on this bus";
  App app(appdata_.path(), backend_);
  wait_started(app);
  ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); }, 10s)) << app.output();
  const std::string item = watcher.items().front();
  watcher.about_to_show(item);
  int quit = 0;
  for (const auto& e : watcher.layout(item))
    if (e.label == "Quit") quit = e.id;
  ASSERT_NE(quit, 0);
  ASSERT_TRUE(watcher.click(item, quit));
  auto status = app.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(app.output().find("No tray icon"), std::string::npos) << app.output();
}

}  // namespace
