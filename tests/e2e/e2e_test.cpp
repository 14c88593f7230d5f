// SPDX-License-Identifier: GPL-3.0-or-later
// End to end: the real wrenfold executable in a headless desktop (Xvfb, openbox, trayer, dunst)
// against the standalone fake backend, driven with xdotool and xclip like a user would, with a
// target window of the test's own. Run by scripts/test.d/50-e2e, which provides the session, and in
// part against the local backend by scripts/test.d/55-e2e-local-backend.
#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "platform_desktop/sni_watcher.h"
#include "support/temp_dir.h"
// After gtest: Xlib defines None and Bool as macros.
#include <X11/keysym.h>

namespace {

using namespace wf::test::e2e;

// The sign-in page's accent colour (#5b8cff), which fills the active tab and the submit button.
bool is_accent(std::uint32_t rgb) {
  auto near = [](std::uint32_t v, int want) { return std::abs(int(v & 0xff) - want) <= 6; };
  return near(rgb >> 16, 0x5b) && near(rgb >> 8, 0x8c) && near(rgb, 0xff);
}

// The two tabs of the sign-in window, found on the screen: the active one is the first band of rows
// with an accent fill about half the window wide (the logo above it is small, the submit button below
// spans the whole form); the other tab has the same size beside it. Points are relative to the window.
struct Tabs {
  int left_x = 0, right_x = 0, y = 0;  // a point inside each tab, beside its label
  bool left_active = false;
};

std::optional<Tabs> find_tabs(const Snapshot& s) {
  int band_top = -1, band_bottom = -1, x0 = 0, x1 = 0;
  for (int y = 0; y < s.height(); ++y) {
    int first = -1, last = -1, count = 0;
    for (int x = 0; x < s.width(); ++x)
      if (is_accent(s.at(x, y))) {
        if (first < 0) first = x;
        last = x;
        ++count;
      }
    bool tab_row = count >= s.width() / 5 && last - first < s.width() * 6 / 10;
    if (tab_row && band_top < 0) {
      band_top = y;
      x0 = first;
      x1 = last;
    }
    if (tab_row) band_bottom = y;
    if (!tab_row && band_top >= 0) break;
  }
  if (band_top < 0 || band_bottom - band_top < 10) return std::nullopt;
  Tabs t;
  t.y = (band_top + band_bottom) / 2;
  t.left_active = x0 < s.width() / 2;
  int tab_width = x1 - x0;
  if (t.left_active) {
    t.left_x = x0 + 10;
    t.right_x = x1 + 10;
  } else {
    t.left_x = x0 - tab_width + 10;
    t.right_x = x0 + 10;
  }
  return t;
}

// A user's first road (sign in or up, the tray, both correction modes): run against the fake backend
// and, selected by this name, against the local backend (scripts/test.d/55-e2e-local-backend).
class EndToEndRoad : public EndToEnd {};

TEST_F(EndToEndRoad, NoSessionShowsSignInThenTheTrayAndStartsInOrder) {
  // An account was used on this computer before (and signed out since): the window opens on
  // signing in.
  std::filesystem::create_directories(appdata_.path() / "Wrenfold");
  wf::test::write_file(appdata_.path() / "Wrenfold" / "signed_in_before", "");
  App app(appdata_.path(), backend_);
  ASSERT_TRUE(app.started());
  std::string id = wait_window("Wrenfold \u2014 Sign in");
  ASSERT_FALSE(id.empty()) << app.output();
  EXPECT_FALSE(tray_icon().has_value());
  sh("xdotool windowactivate --sync " + id);
  std::this_thread::sleep_for(500ms);
  // The e-mail field has the focus when the window opens.
  sh("xdotool type --delay 20 'reader@example.com'; xdotool key Tab; "
     "xdotool type --delay 20 'correct-horse'; xdotool key Return");
  ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: ", 15s)) << app.output();
  EXPECT_TRUE(wait_until([] { return tray_icon().has_value(); }, 10s));
  EXPECT_TRUE(window_ids("Wrenfold \u2014 Sign in").empty());
  std::string out = app.output();
  std::vector<std::string> order = {
      "[Wrenfold] Not signed in \u2014 showing sign-in window.", "[Wrenfold] Signed in as reader@example.com",
      "[Penmoor] Hotkeys: ctrl+alt+d -> correction, ctrl+alt+v -> voice question", "[Wrenfold] Running.",
      "[Wrenfold] Mode: confirm (change anytime from the tray icon)"};
  std::size_t at = 0;
  for (const auto& line : order) {
    auto p = out.find(line, at);
    EXPECT_NE(p, std::string::npos) << line << "\n" << out;
    if (p != std::string::npos) at = p + line.size();
  }
  EXPECT_TRUE(std::filesystem::exists(appdata_.path() / "Wrenfold" / "auth.json"));
  expect_no_toolkit_complaints(app);

  // The menu as the user sees it.
  if (auto icon = tray_icon()) {
    sh("xdotool mousemove " + std::to_string(icon->x + icon->w / 2) + " " +
       std::to_string(icon->y + icon->h / 2) + " click 3");
    std::this_thread::sleep_for(700ms);
    screenshot("tray-menu");
    sh("xdotool key Escape");
    std::this_thread::sleep_for(300ms);
  }

  // A second start exits at once with status 0, after its notice has been answered.
  auto before = window_ids("Wrenfold");  // the tray icon carries the name too
  App second(appdata_.path(), backend_, "second");
  std::string box;
  wait_until(
      [&] {
        for (auto& id : window_ids("Wrenfold"))
          if (std::find(before.begin(), before.end(), id) == before.end()) box = id;
        return !box.empty();
      },
      10s);
  ASSERT_FALSE(box.empty()) << second.output();
  std::this_thread::sleep_for(300ms);
  sh("xdotool windowactivate --sync " + box + " key Return");
  auto status = second.wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(trim(second.output()), "[Wrenfold] Already running \u2014 exiting.");

  // Also without a display: the lock comes first, so it says the same and ends with status 0.
  App headless(appdata_.path(), backend_, "headless", {"-DISPLAY"});
  status = headless.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << headless.output();
  EXPECT_EQ(trim(headless.output()), "[Wrenfold] Already running \u2014 exiting.");

  // Quit from the tray menu: the process ends with status 0.
  choose_from_tray(1);
  status = app.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0);
}

TEST_F(EndToEndRoad, AutoModePastesTheCorrectionAndRestoresTheClipboard) {
  sign_in_beforehand();
  write_settings("auto");
  App app(appdata_.path(), backend_);
  wait_running(app);
  TextViewWindow target("wf-e2e-target");
  target.set_text("Before. I recieve teh letter. After.");
  target.select(8, 29);
  ASSERT_TRUE(target.focus());
  set_clipboard("what the user had");
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");
  EXPECT_TRUE(wait_until([&] { return target.text() == "Before. I receive the letter. After."; }, 10s))
      << target.text() << "\n"
      << app.output();
  EXPECT_TRUE(wait_until([] { return clipboard() == "what the user had"; }, 5s)) << clipboard();
}

// Files copied in a file manager come as a list for other file managers, a list of addresses and a
// text: after a correction all three are back, so the files can still be pasted.
TEST_F(EndToEndRoad, FilesCopiedBeforeComeBackInAllTheirFormats) {
  sign_in_beforehand();
  write_settings("auto");
  App app(appdata_.path(), backend_);
  wait_running(app);
  TextViewWindow target("wf-e2e-target");
  target.set_text("I recieve teh letter.");
  target.select(0, 21);
  const std::vector<std::pair<std::string, std::string>> formats = {
      {"x-special/gnome-copied-files", "copy\nfile:///home/u/a.txt\nfile:///home/u/b.txt"},
      {"text/uri-list", "file:///home/u/a.txt\r\nfile:///home/u/b.txt\r\n"},
      {"UTF8_STRING", "/home/u/a.txt\n/home/u/b.txt"},
  };
  std::string args;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const auto file = appdata_.path() / ("format-" + std::to_string(i));
    wf::test::write_file(file, formats[i].second);
    args += " '" + formats[i].first + "=" + file.string() + "'";
  }
  sh(std::string(WF_CLIPBOARD_OWNER) + args + " >/dev/null 2>&1 &");
  const auto offered = [&](const std::string& target) {
    return sh("timeout 5 xclip -o -selection clipboard -t '" + target + "' 2>/dev/null");
  };
  ASSERT_TRUE(wait_until([&] { return offered("text/uri-list") == formats[1].second; }, 5s));
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");
  EXPECT_TRUE(wait_until([&] { return target.text() == "I receive the letter."; }, 10s))
      << target.text() << "\n"
      << app.output();
  EXPECT_TRUE(wait_until([&] { return clipboard() == formats[2].second; }, 5s)) << clipboard();
  for (const auto& [name, bytes] : formats) EXPECT_EQ(offered(name), bytes) << name;
}

// The user copies something else while the popup is open: Escape leaves that copy on the clipboard.
TEST_F(EndToEndRoad, ACopyMadeWhileThePopupIsOpenStays) {
  sign_in_beforehand();
  write_settings("confirm");
  App app(appdata_.path(), backend_);
  wait_running(app);
  TextViewWindow target("wf-e2e-target");
  target.set_text("I recieve teh letter.");
  target.select(0, 21);
  set_clipboard("what the user had");
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");
  const std::string popup = wait_window("Wrenfold \u2014 Correction");
  ASSERT_FALSE(popup.empty()) << app.output();
  set_clipboard("copied meanwhile");
  std::this_thread::sleep_for(600ms);
  sh("xdotool key Escape");
  ASSERT_TRUE(wait_until([&] { return window_ids("Wrenfold \u2014 Correction").empty(); }, 5s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(target.text(), "I recieve teh letter.");
  EXPECT_EQ(clipboard(), "copied meanwhile");
}

TEST_F(EndToEndRoad, ConfirmModePopupNearTheTopRightEnterPastesEscapeKeeps) {
  sign_in_beforehand();
  write_settings("confirm");
  App app(appdata_.path(), backend_);
  wait_running(app);
  // The web engine stays out of the app: card windows open in a process of their own.
  EXPECT_FALSE(app.maps_web_engine());
  EXPECT_TRUE(app.children().empty());
  TextViewWindow target("wf-e2e-target");
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "Enter" : "Escape");
    target.set_text("I recieve teh letter.");
    target.select(0, 21);
    ASSERT_TRUE(target.focus());
    sh("xdotool key ctrl+alt+d");
    std::string popup = wait_window("Wrenfold \u2014 Correction");
    ASSERT_FALSE(popup.empty()) << app.output();
    EXPECT_FALSE(app.maps_web_engine());
    const auto children = app.children();
    EXPECT_NE(std::find(children.begin(), children.end(), "wrenfold-cards"), children.end());
    Geometry g = window_geometry(popup);
    EXPECT_GT(g.x + g.w, 1280 - 80);
    EXPECT_LT(g.y, 120);
    std::this_thread::sleep_for(600ms);
    if (!accept) screenshot("popup-in-app");
    sh(std::string("xdotool key ") + (accept ? "Return" : "Escape"));
    ASSERT_TRUE(wait_until([&] { return window_ids("Wrenfold \u2014 Correction").empty(); }, 5s));
    if (accept) {
      EXPECT_TRUE(wait_until([&] { return target.text() == "I receive the letter."; }, 5s)) << target.text();
    } else {
      std::this_thread::sleep_for(700ms);
      EXPECT_EQ(target.text(), "I recieve teh letter.");
    }
  }
}

// A Tk text widget as the target, run by wish: its paste on X11 inserts at the caret and leaves the
// selection there. The widget's text is written to a file whenever it changes.
class TkTextWindow {
 public:
  TkTextWindow(const std::filesystem::path& dir, const std::string& title, const std::string& text, int start,
               int end)
      : out_(dir / (title + ".text")) {
    const auto script = dir / (title + ".tcl");
    wf::test::write_file(script, R"(lassign $argv title text start end out
wm title . $title
wm geometry . 520x140+60+60
text .t -width 60 -height 5
pack .t
.t insert 1.0 $text
.t tag add sel 1.$start 1.$end
.t mark set insert 1.$end
focus -force .t
set last ""
proc dump {} {
  global last out
  set now [.t get 1.0 end-1c]
  if {$now ne $last} {
    set f [open $out.tmp w]
    puts -nonewline $f $now
    close $f
    file rename -force $out.tmp $out
    set last $now
  }
  after 20 dump
}
dump
)");
    pid_ = std::stoi(sh("wish '" + script.string() + "' '" + title + "' '" + text + "' " +
                        std::to_string(start) + " " + std::to_string(end) + " '" + out_.string() +
                        "' >/dev/null 2>&1 & echo $!"));
    id_ = wait_window(title);
  }
  ~TkTextWindow() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TkTextWindow(const TkTextWindow&) = delete;
  TkTextWindow& operator=(const TkTextWindow&) = delete;
  const std::string& id() const { return id_; }
  std::string text() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  std::string id_;
};

// In a Tk text widget the correction replaces the selection, in both modes, as everywhere else.
TEST_F(EndToEndRoad, TkTextWidgetGetsTheSelectionReplacedNotDoubled) {
  sign_in_beforehand();
  for (const std::string mode : {"auto", "confirm"}) {
    SCOPED_TRACE(mode);
    write_settings(mode);
    App app(appdata_.path(), backend_, "app-" + mode);
    wait_running(app);
    TkTextWindow target(appdata_.path(), "wf-e2e-tk-" + mode, "Before. I recieve teh letter. After.", 8, 29);
    ASSERT_FALSE(target.id().empty());
    sh("xdotool windowactivate --sync " + target.id());
    ASSERT_TRUE(wait_until([&] { return target.text() == "Before. I recieve teh letter. After."; }));
    sh("xdotool key ctrl+alt+d");
    if (mode == "confirm") {
      const std::string popup = wait_window("Wrenfold \u2014 Correction");
      ASSERT_FALSE(popup.empty()) << app.output();
      std::this_thread::sleep_for(600ms);
      sh("xdotool key Return");
    }
    EXPECT_TRUE(wait_until([&] { return target.text() == "Before. I receive the letter. After."; }, 10s))
        << target.text() << "\n"
        << app.output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(target.text(), "Before. I receive the letter. After.");
    screenshot("tk-" + mode, "640x300+0+0");
  }
}

// A slow press: the hotkey held down for 1.2 s with the key repeating from 120 ms on (a short repeat
// delay: the capture releases the modifiers 0.15 s after the press). The copy waits for the key to
// go up, so the repeats never arrive without their modifiers and nothing is typed into the text.
TEST_F(EndToEndRoad, HotkeyHeldDownTypesNothingIntoTheText) {
  sign_in_beforehand();
  write_settings("auto");
  App app(appdata_.path(), backend_);
  wait_running(app);
  int status = 0;
  sh("xset r on && xset r rate 120 30", &status);
  ASSERT_EQ(status, 0) << "xset (x11-xserver-utils) turns the key repeat on";
  TextViewWindow target("wf-e2e-target");
  target.set_text("I recieve teh letter.");
  target.select(0, 21);
  ASSERT_TRUE(target.focus());
  sh("xdotool keydown ctrl+alt+d; sleep 1.2; xdotool keyup d; xdotool keyup ctrl+alt");
  EXPECT_TRUE(wait_until([&] { return target.text() == "I receive the letter."; }, 10s))
      << target.text() << "\n"
      << app.output();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(target.text(), "I receive the letter.");
  sh("xset r rate 660 25");
}

// Confirm mode: while the popup is open the user activates another window, then the popup again,
// and presses Enter. The text is still selected in the first window, so the paste goes there.
TEST_F(EndToEndRoad, ConfirmAfterVisitingAnotherWindowPastesIntoTheFirst) {
  sign_in_beforehand();
  write_settings("confirm");
  App app(appdata_.path(), backend_);
  wait_running(app);
  TextWindow other("wf-e2e-other");
  other.set_text("something else");
  TextViewWindow target("wf-e2e-target");
  // Apart, so that a click into the other window cannot land on the text.
  sh("xdotool windowmove --sync " + std::to_string(other.xid()) + " 700 500");
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // Activated through the window manager as a task bar does, or by a click into each window (the
  // popup's click lands on its top edge, away from the changes).
  const auto click_into = [](const std::string& id, int dx, int dy) {
    const Geometry g = window_geometry(id);
    sh("xdotool mousemove " + std::to_string(g.x + dx) + " " + std::to_string(g.y + dy) + " click 1");
  };
  for (std::size_t round = 0; round < 4; ++round) {
    const bool clicks = round % 2 == 1;
    SCOPED_TRACE(clicks ? "clicks" : "window manager");
    target.set_text("I recieve teh letter.");
    target.select(0, 21);
    ASSERT_TRUE(target.focus());
    sh("xdotool key ctrl+alt+d");
    const std::string popup = wait_window("Wrenfold \u2014 Correction");
    ASSERT_FALSE(popup.empty()) << app.output();
    std::this_thread::sleep_for(600ms);
    const std::string other_id = std::to_string(other.xid());
    if (clicks) {
      click_into(other_id, 20, 10);
    } else {
      sh("xdotool windowactivate --sync " + other_id);
    }
    std::this_thread::sleep_for(300ms);
    if (clicks) {
      click_into(popup, window_geometry(popup).w / 2, 4);
    } else {
      sh("xdotool windowactivate --sync " + popup);
    }
    std::this_thread::sleep_for(300ms);
    if (round == 1) screenshot("popup-after-visiting-another-window", "1280x800+0+0");
    sh("xdotool key Return");
    EXPECT_TRUE(wait_until([&] { return target.text() == "I receive the letter."; }, 10s))
        << target.text() << "\n"
        << app.output();
    EXPECT_EQ(other.text(), "something else");
    // The command has ended (the clipboard is back) before the next press.
    EXPECT_TRUE(wait_until([&] { return count(app.output(), "[Penmoor] Correction") == round + 1; }))
        << app.output();
  }
  EXPECT_EQ(app.output().find("no longer selected"), std::string::npos) << app.output();
}

// The first start on a new machine: no account yet. The user signs up in the sign-in window, which
// closes on the new session, and the first selection is corrected by the local backend's real
// spelling work. Needs the local backend (scripts/test.d/55-e2e-local-backend), whose sign-up
// answers with a session.
TEST_F(EndToEndRoad, SignUpInTheSignInWindowThenAutoModeCorrectsTheSelection) {
  if (!std::getenv("WF_E2E_LOCAL_BACKEND"))
    GTEST_SKIP() << "needs the local backend's sign-up and correction (scripts/test.d/55-e2e-local-backend)";
  const std::string address = "new.reader." + std::to_string(getpid()) + "@example.com";
  write_settings("auto");
  App app(appdata_.path(), backend_);
  ASSERT_TRUE(app.started());
  std::string id = wait_window("Wrenfold \u2014 Sign in");
  ASSERT_FALSE(id.empty()) << app.output();
  EXPECT_FALSE(tray_icon().has_value());
  sh("xdotool windowactivate --sync " + id);

  // Nobody has signed in on this computer yet: the window opens on its "Sign up" tab, with the
  // e-mail field ready.
  Geometry g = window_geometry(id);
  std::optional<Tabs> tabs;
  ASSERT_TRUE(wait_until([&] { return (tabs = find_tabs(Snapshot(g))) && !tabs->left_active; }, 10s))
      << "the sign-in window does not open on its \"Sign up\" tab";
  std::this_thread::sleep_for(300ms);
  sh("xdotool type --delay 20 '" + address +
     "'; xdotool key Tab; xdotool type --delay 20 'new-horse-battery'; xdotool key Return");
  ASSERT_TRUE(app.wait_output("[Wrenfold] Signed in as " + address, 15s)) << app.output();
  EXPECT_TRUE(wait_until([] { return window_ids("Wrenfold \u2014 Sign in").empty(); }, 5s));
  ASSERT_TRUE(wait_until([] { return tray_icon().has_value(); }, 10s)) << "no tray icon\n" << app.output();
  ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: auto")) << app.output();
  EXPECT_TRUE(std::filesystem::exists(appdata_.path() / "Wrenfold" / "auth.json"));
  std::this_thread::sleep_for(300ms);

  TextViewWindow target("wf-e2e-target");
  target.set_text("I beleive teh cat sat on teh mat");
  target.select(0, 32);
  ASSERT_EQ(target.selected_text(), "I beleive teh cat sat on teh mat");
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");
  EXPECT_TRUE(wait_until([&] { return target.text() == "I believe the cat sat on the mat"; }, 10s))
      << target.text() << "\n"
      << app.output();
}

TEST_F(EndToEnd, SettingsFromTheTrayMoveTheCorrectionHotkey) {
  sign_in_beforehand();
  write_settings("auto");
  App app(appdata_.path(), backend_);
  wait_running(app);
  choose_from_tray(2);  // "Settings..."
  std::string settings = wait_window("Wrenfold \u2014 Settings");
  ASSERT_FALSE(settings.empty()) << app.output();
  sh("xdotool windowactivate --sync " + settings);
  std::this_thread::sleep_for(600ms);
  sh("xdotool key Tab Return");  // the first "Change" (text correction)
  std::this_thread::sleep_for(600ms);
  sh("xdotool key ctrl+alt+e");
  ASSERT_TRUE(app.wait_output("[Penmoor] Hotkeys: ctrl+alt+e -> correction, ctrl+alt+v -> voice question"))
      << app.output();
  // The settings window may stay open: the hotkeys work while it shows.

  TextViewWindow target("wf-e2e-target");
  target.set_text("teh end");
  target.select(0, 7);
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");  // the old combination does nothing now
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(target.text(), "teh end");
  ASSERT_TRUE(target.focus());
  target.select(0, 7);
  sh("xdotool key ctrl+alt+e");
  EXPECT_TRUE(wait_until([&] { return target.text() == "the end"; }, 10s)) << target.text() << app.output();
}

TEST_F(EndToEnd, DataFolderThatCannotBeMadeIsToldAndEndsWithStatus1) {
  // APPDATA names a file: no folder can be made inside it.
  const auto not_a_folder = appdata_.path() / "a-file";
  wf::test::write_file(not_a_folder, "x");
  App app(appdata_.path(), backend_, "app", {"APPDATA=" + not_a_folder.string()});
  std::string box = wait_window("Wrenfold");
  ASSERT_FALSE(box.empty()) << app.output();
  std::this_thread::sleep_for(300ms);
  sh("xdotool windowactivate --sync " + box + " key Return");
  auto status = app.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 1) << app.output();
  EXPECT_NE(app.output().find("Wrenfold cannot use its data folder: "), std::string::npos) << app.output();
  EXPECT_EQ(app.output().find("terminate called"), std::string::npos) << app.output();
}

// A copy of the app without its card-window program beside it: without a session it cannot sign
// in, says what is missing and ends with a failure.
TEST_F(EndToEnd, CardWindowProgramMissingIsToldAndEndsWithStatus1) {
  const auto alone = appdata_.path() / "alone";
  std::filesystem::create_directories(alone);
  const auto program = alone / "wrenfold";
  std::filesystem::copy_file(env_or("WF_E2E_APP", "build/bin/wrenfold"), program);
  App app(appdata_.path(), backend_, "app", {}, program.string());
  std::string box = wait_window("Wrenfold");
  ASSERT_FALSE(box.empty()) << app.output();
  std::this_thread::sleep_for(300ms);
  sh("xdotool windowactivate --sync " + box + " key Return");
  auto status = app.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 1) << app.output();
  EXPECT_NE(app.output().find("Wrenfold cannot show its windows: "), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("wrenfold-cards is missing."), std::string::npos) << app.output();
  EXPECT_EQ(app.output().find("Sign-in cancelled"), std::string::npos) << app.output();
}

// The recorder takes only what can be a hotkey: Escape cancels, a plain key or the other hotkey's
// combination is refused, and recording the voice hotkey's combination does not start a voice
// question. None of it reaches settings.json.
TEST_F(EndToEnd, HotkeyRecorderRefusesWhatCannotBeAHotkey) {
  sign_in_beforehand();
  write_settings("auto");
  App app(appdata_.path(), backend_);
  wait_running(app);
  choose_from_tray(2);  // "Settings..."
  std::string settings = wait_window("Wrenfold \u2014 Settings");
  ASSERT_FALSE(settings.empty()) << app.output();
  sh("xdotool windowactivate --sync " + settings);
  std::this_thread::sleep_for(600ms);
  struct Case {
    const char* keys;
    const char* line;
  };
  const Case cases[] = {
      {"Escape", "[Penmoor] Text correction hotkey unchanged: recording cancelled.\n"},
      {"k",
       "[Penmoor] Text correction hotkey unchanged: k was not taken: a hotkey needs ctrl, alt or windows.\n"},
      {"ctrl+alt+v",
       "[Penmoor] Text correction hotkey unchanged: ctrl+alt+v is already the voice question hotkey.\n"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // The first "Change" (text correction) has the focus after the first Tab.
    sh(std::string("xdotool key ") + (first ? "Tab " : "") + "Return");
    first = false;
    std::this_thread::sleep_for(600ms);
    sh(std::string("xdotool key ") + c.keys);
    ASSERT_TRUE(app.wait_output(c.line)) << app.output();
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.output().find("Grabbing selected text"), std::string::npos) << app.output();
  const std::string saved = wf::test::read_file(appdata_.path() / "Wrenfold" / "settings.json");
  EXPECT_NE(saved.find("\"hotkey_check\": \"ctrl+alt+d\""), std::string::npos) << saved;

  // Outside a recording the voice hotkey starts its question as before.
  sh("xdotool key ctrl+alt+v");
  EXPECT_TRUE(app.wait_output("Grabbing selected text")) << app.output();
}

TEST_F(EndToEnd, UnreachableBackendNotifiesAndLeavesTheTextAlone) {
  sign_in_beforehand();
  write_settings("auto");
  // Nothing listens there, and it is not an address the app serves itself (those are
  // 127.0.0.1 and localhost), so the app starts no offline service for it.
  App app(appdata_.path(), "http://127.0.0.2:9");
  wait_running(app);
  TextViewWindow target("wf-e2e-target");
  target.set_text("I recieve teh letter.");
  target.select(0, 21);
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");
  ASSERT_TRUE(app.wait_output("Could not reach", 15s)) << app.output();
  std::this_thread::sleep_for(500ms);
  screenshot("notification");
  std::string history;
  EXPECT_TRUE(wait_until(
      [&] {
        history = notifications();
        return history.find("Could not reach") != std::string::npos;
      },
      5s))
      << history;
  EXPECT_EQ(target.text(), "I recieve teh letter.");
}

TEST_F(EndToEnd, SessionCheckWithoutConnectionIsToldAndTheAppStaysUsable) {
  sign_in_beforehand();
  write_settings("auto");
  // The stored session has expired; its refresh cannot reach the service.
  auto path = appdata_.path() / "Wrenfold" / "auth.json";
  auto session = nlohmann::json::parse(wf::test::read_file(path));
  session["expires_at"] = 1;
  wf::test::write_file(path, session.dump(2));
  App app(appdata_.path(), "http://127.0.0.2:9");  // as above: nothing listens, not served by the app
  wait_running(app);
  std::string out = app.output();
  EXPECT_NE(out.find("[Wrenfold] No connection: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Uncaught error"), std::string::npos) << out;  // handled: no report, no trace
  EXPECT_NE(out.find("[Wrenfold] Signed in as reader@example.com"), std::string::npos) << out;
  EXPECT_EQ(out.find("Not signed in"), std::string::npos) << out;
  std::string history;
  EXPECT_TRUE(wait_until(
      [&] {
        history = notifications();
        return history.find("Could not reach the Wrenfold service to check your sign-in.") !=
               std::string::npos;
      },
      5s))
      << history;
  EXPECT_TRUE(std::filesystem::exists(path));  // the session is kept for the next try
  // Usable: a double click on the icon opens the settings window.
  auto icon = tray_icon();
  ASSERT_TRUE(icon.has_value());
  sh("xdotool mousemove " + std::to_string(icon->x + icon->w / 2) + " " +
     std::to_string(icon->y + icon->h / 2) + " click --repeat 2 --delay 80 1");
  EXPECT_FALSE(wait_window("Wrenfold \u2014 Settings").empty()) << app.output();
}

TEST_F(EndToEnd, HotkeyTakenByAnotherProgramIsToldAndTheOtherHotkeysStayUsable) {
  sign_in_beforehand();
  write_settings("auto", "ctrl+alt+g");
  // Another program holds ctrl+alt+g in every lock state.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode g = XKeysymToKeycode(other, XK_g);
  for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(other, g, ControlMask | Mod1Mask | lock, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
  XSync(other, False);
  App app(appdata_.path(), backend_);
  wait_running(app);
  EXPECT_NE(app.output().find("[Wrenfold] Hotkey not available: Correction hotkey: The key combination "
                              "\"ctrl+alt+g\" is already taken"),
            std::string::npos)
      << app.output();
  EXPECT_EQ(app.output().find("Uncaught error"), std::string::npos) << app.output();
  // The voice hotkey was registered all the same.
  EXPECT_NE(app.output().find("[Penmoor] Hotkeys: ctrl+alt+v -> voice question\n"), std::string::npos)
      << app.output();
  std::string history;
  EXPECT_TRUE(wait_until(
      [&] {
        history = notifications();
        return history.find("Choose another combination in Settings.") != std::string::npos;
      },
      5s))
      << history;

  // The rest of the program is there: the tray menu opens the settings window, where a new voice
  // combination is taken although the correction combination is still held elsewhere...
  choose_from_tray(2);
  std::string settings = wait_window("Wrenfold \u2014 Settings");
  ASSERT_FALSE(settings.empty()) << app.output();
  sh("xdotool windowactivate --sync " + settings);
  std::this_thread::sleep_for(600ms);
  {
    // The held combination is marked as the window opens.
    Geometry g = window_geometry(settings);
    screenshot("settings-hotkey-taken-at-open", std::to_string(g.w) + "x" + std::to_string(g.h) + "+" +
                                                    std::to_string(g.x) + "+" + std::to_string(g.y));
  }
  sh("xdotool key Tab Tab Return");  // the second "Change" (voice question)
  std::this_thread::sleep_for(600ms);
  sh("xdotool key ctrl+alt+j");
  ASSERT_TRUE(app.wait_output("[Penmoor] Voice question hotkey set to: ctrl+alt+j\n")) << app.output();
  EXPECT_TRUE(app.wait_output("[Penmoor] Hotkeys: ctrl+alt+j -> voice question\n")) << app.output();
  EXPECT_TRUE(
      app.wait_output("[Wrenfold] Hotkey not available: Correction hotkey: The key combination "
                      "\"ctrl+alt+g\" is already taken"))
      << app.output();
  std::this_thread::sleep_for(500ms);
  {
    Geometry g = window_geometry(settings);
    screenshot("settings-hotkey-taken", std::to_string(g.w) + "x" + std::to_string(g.h) + "+" +
                                            std::to_string(g.x) + "+" + std::to_string(g.y));
  }

  // ...and a free correction combination makes both work.
  sh("xdotool windowactivate --sync " + settings);
  std::this_thread::sleep_for(300ms);
  sh("xdotool key shift+Tab Return");  // the first "Change" (text correction)
  std::this_thread::sleep_for(600ms);
  sh("xdotool key ctrl+alt+e");
  ASSERT_TRUE(app.wait_output("[Penmoor] Hotkeys: ctrl+alt+e -> correction, ctrl+alt+j -> voice question"))
      << app.output();
  TextViewWindow target("wf-e2e-target");
  target.set_text("teh end");
  target.select(0, 7);
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+e");
  EXPECT_TRUE(wait_until([&] { return target.text() == "the end"; }, 10s)) << target.text() << app.output();
  XCloseDisplay(other);
}

}  // namespace

namespace {

class EndToEndChoices : public EndToEnd {};
using wf::test::desktop::TestWatcher;

// The popup's changes one by one: Tab or the arrow keys reach a change, Space refuses it, Enter
// pastes the rest with the refused words as they were.
TEST_F(EndToEndRoad, RefusedChangesOfThePopupStayAsTheyWere) {
  sign_in_beforehand();
  write_settings("confirm");
  App app(appdata_.path(), backend_);
  wait_running(app);
  TextViewWindow target("wf-e2e-target");
  struct Case {
    const char* keys;
    const char* pasted;
  } cases[] = {
      {"Tab space Return", "I recieve the letter from the bank."},
      {"Right Right space Return", "I receive the letter from teh bank."},
      {"Tab space Right space Left space Return", "I receive the letter from teh bank."},
  };
  auto applied = [&] {
    std::string out = app.output();
    int n = 0;
    for (auto at = out.find("Correction accepted and applied."); at != std::string::npos;
         at = out.find("Correction accepted and applied.", at + 1))
      ++n;
    return n;
  };
  int done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    target.set_text("I recieve the letter from teh bank.");
    target.select(0, 35);
    ASSERT_TRUE(target.focus());
    sh("xdotool key ctrl+alt+d");
    std::string popup = wait_window("Wrenfold \u2014 Correction");
    ASSERT_FALSE(popup.empty()) << app.output();
    std::this_thread::sleep_for(600ms);
    sh(std::string("xdotool key --delay 60 ") + c.keys);
    ASSERT_TRUE(wait_until([&] { return window_ids("Wrenfold \u2014 Correction").empty(); }, 5s));
    EXPECT_TRUE(wait_until([&] { return target.text() == c.pasted; }, 5s)) << target.text() << "\n"
                                                                           << app.output();
    // The command has ended (the user's clipboard is back) before the next press.
    ASSERT_TRUE(wait_until([&] { return applied() > done; }, 5s)) << app.output();
    done = applied();
  }
}

// A word added in the settings window keeps its spelling in the next correction, and only its own
// file changes: settings.json stays byte for byte as it was.
TEST_F(EndToEndRoad, AWordAddedInSettingsIsNeverChanged) {
  sign_in_beforehand();
  write_settings("auto");
  const auto settings = appdata_.path() / "Wrenfold" / "settings.json";
  const std::string settings_before = wf::test::read_file(settings);
  App app(appdata_.path(), backend_);
  wait_running(app);
  choose_from_tray(2);  // "Settings..."
  std::string id = wait_window("Wrenfold \u2014 Settings");
  ASSERT_FALSE(id.empty()) << app.output();
  sh("xdotool windowactivate --sync " + id);
  std::this_thread::sleep_for(600ms);
  // Past the two "Change" buttons to the word field.
  sh("xdotool key Tab Tab Tab; xdotool type --delay 20 'Teh,'; xdotool key Return");
  const auto list = appdata_.path() / "Wrenfold" / "never_change.txt";
  ASSERT_TRUE(wait_until([&] {
    return std::filesystem::exists(list) && wf::test::read_file(list) == "Teh\n";
  })) << app.output();
  EXPECT_TRUE(app.wait_output("[Wrenfold] Never change: added \"Teh\"")) << app.output();
  screenshot("settings-never-change");

  TextViewWindow target("wf-e2e-target");
  target.set_text("I recieve the letter from teh bank.");
  target.select(0, 35);
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+d");
  EXPECT_TRUE(wait_until([&] { return target.text() == "I receive the letter from teh bank."; }, 10s))
      << target.text() << "\n"
      << app.output();
  EXPECT_TRUE(app.wait_output("[Wrenfold] Left 1 change out: words on your never-change list."))
      << app.output();
  EXPECT_EQ(wf::test::read_file(settings), settings_before);
}

}  // namespace

namespace {

// The start-up switch writes the XDG autostart entry of the session's config folder, pointing at
// the running program, and hides it again; nothing is written before the user turns it on.
TEST_F(EndToEndChoices, StartAtLoginSwitchWritesAndHidesTheAutostartEntry) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!config || !*config) GTEST_SKIP() << "needs the session's XDG_CONFIG_HOME";
  const auto entry = std::filesystem::path(config) / "autostart" / "wrenfold.desktop";
  std::filesystem::remove(entry);
  sign_in_beforehand();
  write_settings("auto");
  App app(appdata_.path(), backend_);
  wait_running(app);
  EXPECT_FALSE(std::filesystem::exists(entry));  // off by default in a development build
  choose_from_tray(2);                           // "Settings..."
  std::string id = wait_window("Wrenfold \u2014 Settings");
  ASSERT_FALSE(id.empty()) << app.output();
  sh("xdotool windowactivate --sync " + id);
  std::this_thread::sleep_for(600ms);
  // Past the two "Change" buttons, the word field and "Add" to the switch.
  sh("xdotool key --delay 60 Tab Tab Tab Tab Tab space");
  ASSERT_TRUE(app.wait_output("[Wrenfold] Start at login: ON")) << app.output();
  const std::string program = std::filesystem::canonical(env_or("WF_E2E_APP", "build/bin/wrenfold")).string();
  std::string text = wf::test::read_file(entry);
  EXPECT_NE(text.find("Exec=\"" + program + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hidden=true"), std::string::npos) << text;
  sh("xdotool key space");
  ASSERT_TRUE(app.wait_output("[Wrenfold] Start at login: OFF")) << app.output();
  EXPECT_NE(wf::test::read_file(entry).find("Hidden=true"), std::string::npos);
  std::filesystem::remove(entry);
}

}  // namespace

namespace {

// On a desktop whose tray is a StatusNotifier host the icon registers there rather than in the
// XEmbed tray; the host reads the menu and its choices reach the program.
TEST_F(EndToEndChoices, TrayOnAStatusNotifierHost) {
  TestWatcher watcher;
  ASSERT_TRUE(watcher.owns_name()) << "another StatusNotifierWatcher runs on this bus";
  sign_in_beforehand();
  write_settings("auto");
  App app(appdata_.path(), backend_);
  ASSERT_TRUE(app.wait_output("[Wrenfold] Mode: ")) << app.output();
  ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); }, 10s)) << app.output();
  const std::string item = watcher.items().front();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(tray_icon().has_value());  // not in the XEmbed tray as well

  watcher.about_to_show(item);
  auto menu = watcher.layout(item);
  std::vector<std::string> labels;
  for (const auto& e : menu)
    if (e.visible) labels.push_back(e.type == "separator" ? "-" : e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Signed in as reader@example.com", "Sign out", "-",
                                              "Auto-replace (silent)", "Confirm before replacing", "-",
                                              "Voice: offer to auto-fix", "-", "Settings...", "Quit"}));
  auto find = [&](const std::string& label) {
    for (const auto& e : menu)
      if (e.label == label) return e;
    return TestWatcher::Entry{};
  };
  EXPECT_EQ(find("Auto-replace (silent)").toggle_state, 1);
  EXPECT_EQ(find("Confirm before replacing").toggle_state, 0);

  // A menu choice runs in the program; the next opening shows its effect.
  ASSERT_TRUE(watcher.click(item, find("Confirm before replacing").id));
  ASSERT_TRUE(app.wait_output("[Penmoor] Mode set to: confirm")) << app.output();
  EXPECT_TRUE(watcher.about_to_show(item));
  menu = watcher.layout(item);
  EXPECT_EQ(find("Auto-replace (silent)").toggle_state, 0);
  EXPECT_EQ(find("Confirm before replacing").toggle_state, 1);

  // A click on the icon opens the settings window; Quit ends the program.
  ASSERT_TRUE(watcher.activate(item));
  std::string settings = wait_window("Wrenfold \u2014 Settings");
  EXPECT_FALSE(settings.empty()) << app.output();
  ASSERT_TRUE(watcher.click(item, find("Quit").id));
  auto status = app.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0);
}

}  // namespace
