// SPDX-License-Identifier: GPL-3.0-or-later
// The GTK clipboard, tray icon, notifications, images and desktop services against a real X
// server with a tray host and a notification daemon (run by scripts/test.d/40-desktop).
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/gtk_tray.h"
#include "platform/linux/linux_desktop.h"
#include "platform_desktop/x_session.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace wf::test::desktop;
using wf::platform::Image;
using wf::platform::ImageError;
using wf::platform::MenuItem;
using wf::platform::TrayIcon;
using wf::platform::linux_os::GtkClipboardText;
using wf::platform::linux_os::GtkTray;
using wf::platform::linux_os::GtkTrayIcon;
using wf::platform::linux_os::LinuxDesktop;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display";
    start_gtk_thread();
  }
};

// ------------------------------------------------------------------ clipboard

std::string xclip_out() {
  return sh("timeout 5 xclip -o -selection clipboard 2>/dev/null");
}
void xclip_in(const std::string& text) {
  // xclip stays in the background as the owner until another client takes the selection.
  sh("printf '%s' '" + text + "' | xclip -i -selection clipboard -loops 0 >/dev/null 2>&1 &");
}

TEST_F(DesktopTest, ClipboardRoundTripWithAnotherClient) {
  GtkClipboardText clip;
  for (std::string text : {"plain words", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", "two\nlines"}) {
    SCOPED_TRACE(text);
    clip.write_text(text);
    EXPECT_EQ(xclip_out(), text);
    xclip_in(text + " back");
    EXPECT_TRUE(wait_until([&] { return clip.read_text() == text + " back"; })) << clip.read_text();
  }
}

TEST_F(DesktopTest, ClipboardTextIsReadWholeWithItsLineEndsAndNulCharacters) {
  GtkClipboardText clip;
  wf::test::TempDir dir;
  const std::string cases[] = {
      std::string("I recieve teh\0 letter and the rest", 34),
      "one\r\ntwo\r\n",
      "mixed\r\nends\nhere\r",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto file = dir.path() / "offered";
    {
      std::ofstream out(file, std::ios::binary);
      out << text;
    }
    sh("xclip -i -selection clipboard -loops 0 '" + file.string() + "' >/dev/null 2>&1 &");
    EXPECT_TRUE(wait_until([&] { return clip.read_text() == text; })) << clip.read_text();
    // And written: another client gets the same bytes.
    clip.write_text(text);
    EXPECT_EQ(sh("timeout 5 xclip -o -selection clipboard 2>/dev/null | od -An -c"),
              sh("od -An -c '" + file.string() + "'"));
  }
}

TEST_F(DesktopTest, ClipboardEmptyTextLeavesNoText) {
  GtkClipboardText clip;
  xclip_in("old");
  ASSERT_TRUE(wait_until([&] { return clip.read_text() == "old"; }));
  clip.write_text("");
  EXPECT_EQ(clip.read_text(), "");
  EXPECT_EQ(xclip_out(), "");
}

// The bytes of a file offered under each target, for the clipboard owner of the tests; the same
// seed gives the same bytes.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

struct Offered {
  std::string target;
  std::size_t size;
  unsigned seed;          // formats with the same seed and size hold the same bytes
  std::string text = "";  // instead of the pattern
};

// Starts the tests' clipboard owner with the formats, answering each request after delay_ms, and
// waits until the clipboard lists them all, and not the COMPOUND_TEXT of this process's own text
// (which the caller writes before). Gives each format's file.
std::vector<std::filesystem::path> offer(const wf::test::TempDir& dir, const std::vector<Offered>& formats,
                                         unsigned delay_ms = 0) {
  std::vector<std::filesystem::path> files;
  std::string args;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const auto& f = formats[i];
    files.push_back(dir.path() / ("format-" + std::to_string(i)));
    wf::test::write_file(files.back(), f.text.empty() ? pattern(f.size, f.seed) : f.text);
    args += " '" + f.target + "=" + files.back().string() + "'";
  }
  sh(std::string(WF_CLIPBOARD_OWNER) + " --delay-ms " + std::to_string(delay_ms) + args +
     " >/dev/null 2>&1 &");
  EXPECT_TRUE(wait_until([&] {
    const std::string targets = sh("timeout 5 xclip -o -selection clipboard -t TARGETS 2>/dev/null");
    for (const auto& f : formats)
      if (targets.find(f.target) == std::string::npos) return false;
    return targets.find("COMPOUND_TEXT") == std::string::npos;
  }));
  return files;
}

// Whether the clipboard's owner gives the file's bytes under the target.
bool offers(const std::string& target, const std::filesystem::path& file) {
  return sh("timeout 30 xclip -o -selection clipboard -t '" + target + "' 2>/dev/null | cmp -s - '" +
            file.string() + "' && echo same") == "same\n";
}

// What was copied comes back in every format it was offered in, whatever else is there: a list of
// files with its text, rich text, large images (a screenshot of a 4K screen in PNG and the raw
// formats beside it), and an owner that is slow to answer.
TEST_F(DesktopTest, ClipboardContentComesBackInEveryFormat) {
  constexpr std::size_t MB = 1u << 20;
  struct Case {
    const char* name;
    std::vector<Offered> formats;
    unsigned delay_ms;
  };
  const std::vector<Case> cases = {
      {"files copied in a file manager",
       {{"x-special/gnome-copied-files", 0, 0, "copy\nfile:///home/u/a.txt\nfile:///home/u/b.txt"},
        {"text/uri-list", 0, 0, "file:///home/u/a.txt\r\nfile:///home/u/b.txt\r\n"},
        {"UTF8_STRING", 0, 0, "/home/u/a.txt\n/home/u/b.txt"}},
       0},
      {"rich text", {{"text/html", 0, 0, "<b>bold</b> words"}, {"UTF8_STRING", 0, 0, "bold words"}}, 0},
      {"a 40 MB image", {{"image/png", 40 * MB, 1}}, 0},
      {"two 20 MB image formats", {{"image/png", 20 * MB, 2}, {"image/bmp", 20 * MB, 3}}, 0},
      {"a 4K screenshot: PNG and the raw formats",
       {{"image/png", 33 * MB, 4},
        {"image/bmp", 33 * MB, 5},
        {"image/x-bmp", 33 * MB, 5},
        {"image/x-MS-bmp", 33 * MB, 5},
        {"image/tiff", 33 * MB, 6},
        {"image/x-icon", 33 * MB, 7}},
       0},
      {"an owner that takes 4 s to answer", {{"image/png", 1 * MB, 8}}, 4000},
  };
  GtkClipboardText clip;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wf::test::TempDir dir;
    clip.write_text("");
    const auto files = offer(dir, c.formats, c.delay_ms);
    const auto start = std::chrono::steady_clock::now();
    const auto saved = clip.save_content();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("  %s: kept in %.2f s\n", c.name, took.count());
    ASSERT_TRUE(saved);
    // As the capture does: the copied selection takes the clipboard (the owner ends).
    clip.write_text("the selection");
    ASSERT_TRUE(clip.restore_content(*saved));
    for (std::size_t i = 0; i < c.formats.size(); ++i) {
      SCOPED_TRACE(c.formats[i].target);
      EXPECT_TRUE(offers(c.formats[i].target, files[i]));
    }
  }
}

// Content that cannot be kept whole is refused before anything is taken: the clipboard is as the
// owner left it.
TEST_F(DesktopTest, ClipboardContentThatCannotBeKeptIsRefusedAndStaysWithItsOwner) {
  constexpr std::size_t MB = 1u << 20;
  struct Case {
    const char* name;
    std::vector<Offered> formats;
    unsigned delay_ms;
  };
  const std::vector<Case> cases = {
      {"more than 256 MB",
       {{"image/png", 90 * MB, 1}, {"image/bmp", 90 * MB, 2}, {"image/tiff", 90 * MB, 3}},
       0},
      {"an owner that does not answer within 10 s", {{"image/png", 1 * MB, 4}}, 12000},
  };
  GtkClipboardText clip;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wf::test::TempDir dir;
    clip.write_text("");
    const auto files = offer(dir, c.formats, c.delay_ms);
    EXPECT_THROW(clip.save_content(), wf::platform::ClipboardNotKept);
    for (std::size_t i = 0; i < c.formats.size(); ++i) EXPECT_TRUE(offers(c.formats[i].target, files[i]));
  }
}

// Every new owner of the clipboard is counted, this process included; reads are not.
TEST_F(DesktopTest, ClipboardChangeCountCountsEveryNewContent) {
  GtkClipboardText clip;
  clip.read_text();
  ASSERT_TRUE(clip.change_count().has_value());
  auto count = *clip.change_count();
  const auto changed = [&] {
    return wait_until([&] {
      clip.read_text();
      return *clip.change_count() > count;
    });
  };
  xclip_in("copied elsewhere");
  EXPECT_TRUE(changed());
  count = *clip.change_count();
  clip.write_text("ours");
  EXPECT_TRUE(changed());
  count = *clip.change_count();
  EXPECT_EQ(xclip_out(), "ours");
  EXPECT_EQ(clip.read_text(), "ours");
  EXPECT_EQ(*clip.change_count(), count);
}

TEST_F(DesktopTest, ClipboardFromManyThreadsAtOnce) {
  GtkClipboardText clip;
  std::vector<std::future<bool>> rounds;
  for (int t = 0; t < 4; ++t)
    rounds.push_back(std::async(std::launch::async, [&clip, t] {
      for (int i = 0; i < 20; ++i) {
        clip.write_text("t" + std::to_string(t) + "-" + std::to_string(i));
        std::string got = clip.read_text();
        if (got.empty() || got[0] != 't') return false;
      }
      return true;
    }));
  for (auto& r : rounds) EXPECT_TRUE(r.get());
}

TEST_F(DesktopTest, ServedOnlyOnceAnotherClientFetchedTheText) {
  GtkClipboardText clip;
  clip.write_text("to paste");
  EXPECT_FALSE(clip.wait_until_served(std::chrono::milliseconds(300)));
  EXPECT_EQ(xclip_out(), "to paste");
  EXPECT_TRUE(clip.wait_until_served(std::chrono::milliseconds(0)));
  // A new text has not been served yet; our own reads do not count.
  clip.write_text("next");
  EXPECT_EQ(clip.read_text(), "next");
  EXPECT_FALSE(clip.wait_until_served(std::chrono::milliseconds(100)));
  auto fetch = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return xclip_out();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(clip.wait_until_served(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(fetch.get(), "next");
}

// ------------------------------------------------------------------ images

TEST_F(DesktopTest, IconFileLoadsAndBrokenFilesGiveImageError) {
  GtkTray tray;
  const char* dir = std::getenv("WF_SOURCE_DIR");
  ASSERT_NE(dir, nullptr);
  Image icon = tray.load_image(std::string(dir) + "/assets/icon.ico");
  ASSERT_EQ(icon.width, 64);
  ASSERT_EQ(icon.height, 64);
  auto px = [&](int x, int y) { return &icon.rgba[(y * 64 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);     // transparent corner
  EXPECT_GT(px(8, 32)[2], 200);  // blue edge
  EXPECT_LT(px(8, 32)[0], 100);

  wf::test::TempDir tmp;
  wf::test::write_file(tmp.path() / "broken.ico", "not an icon at all");
  for (const std::string& path :
       {(tmp.path() / "missing.ico").string(), (tmp.path() / "broken.ico").string()}) {
    try {
      tray.load_image(path);
      ADD_FAILURE() << "expected ImageError for " << path;
    } catch (const ImageError& e) {
      EXPECT_STRNE(e.what(), "");
    }
  }
}

TEST_F(DesktopTest, PlaceholderIsABlueDiscWithAWhiteLetter) {
  GtkTray tray;
  Image img = tray.placeholder_icon();
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  auto rgb = [&](int x, int y) {
    const auto* p = &img.rgba[(y * 64 + x) * 4];
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  EXPECT_EQ(rgb(0, 0), 0xFFFFFF);
  EXPECT_EQ(rgb(7, 32), 0xFFFFFF);   // outside the disc
  EXPECT_EQ(rgb(10, 32), 0x5B8CFF);  // inside, left
  EXPECT_EQ(rgb(32, 54), 0x5B8CFF);  // inside, bottom
  EXPECT_EQ(rgb(32, 57), 0xFFFFFF);  // below
  // The small anti-aliased letter: light pixels from (22,22) on, none above or left of it.
  auto light = [&](int x, int y) { return (rgb(x, y) >> 16) > 0xB0; };
  int in_letter_box = 0, outside = 0;
  for (int y = 12; y < 40; ++y)
    for (int x = 12; x < 40; ++x) {
      bool in_disc = (x - 32) * (x - 32) + (y - 32) * (y - 32) < 22 * 22;
      if (x >= 22 && y >= 22)
        in_letter_box += light(x, y);
      else if (in_disc)
        outside += light(x, y);
    }
  EXPECT_GT(in_letter_box, 5);
  EXPECT_EQ(outside, 0);
}

// ------------------------------------------------------------------ tray icon and menu

struct ActionLog {
  std::mutex m;
  std::vector<std::string> names;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, overlaps{0};
  std::function<void(TrayIcon&, const MenuItem&)> action(std::string name, int ms = 0) {
    return [this, name, ms](TrayIcon&, const MenuItem&) {
      if (running++ > 0) ++overlaps;
      if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      {
        std::lock_guard lock(m);
        names.push_back(name);
        threads.insert(std::this_thread::get_id());
      }
      --running;
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return names;
  }
};

TEST_F(DesktopTest, TrayIconEmbedsAndBuildsItsMenuAnewEachTime) {
  GtkTray tray;
  ActionLog log;
  std::atomic<int> opened{0};
  // The mode: 0 neither (a value that is neither mode), 1 auto, 2 confirm.
  std::atomic<int> mode{0};
  std::atomic<bool> show_extra{false}, hold{false};
  std::vector<MenuItem> menu;
  {
    MenuItem m;
    m.label = [] { return std::string("Hidden default"); };
    m.is_default = true;
    m.visible = [] { return false; };
    m.action = log.action("default");
    menu.push_back(m);
  }
  {
    MenuItem m;
    m.label = [&] { return "Opened " + std::to_string(++opened); };
    // Held while `hold` is set, as "Sign out" is while its sign-in window shows.
    m.action = [&log, &hold](TrayIcon& i, const MenuItem& it) {
      log.action("first")(i, it);
      while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    menu.push_back(m);
  }
  {
    MenuItem m;
    m.label = [] { return std::string("Extra"); };
    m.visible = [&] { return show_extra.load(); };
    menu.push_back(m);
  }
  menu.push_back(MenuItem::make_separator());
  for (auto [name, value] : {std::pair{"auto", 1}, std::pair{"confirm", 2}}) {
    MenuItem m;
    m.label = [name = std::string(name)] { return name; };
    m.radio = true;
    m.checked = [&mode, value = value] { return mode.load() == value; };
    m.action = [&log, &mode, name = std::string(name), value = value](TrayIcon& i, const MenuItem& it) {
      mode = value;
      log.action(name)(i, it);
    };
    menu.push_back(m);
  }

  auto icon = std::dynamic_pointer_cast<GtkTrayIcon>(
      tray.create_icon("Wrenfold", tray.placeholder_icon(), "Wrenfold", menu));
  ASSERT_TRUE(icon);
  icon->run_detached();
  ASSERT_TRUE(wait_until([&] { return icon->is_embedded(); }, std::chrono::seconds(10)));
  auto geo = icon->geometry();
  ASSERT_TRUE(geo.has_value());
  std::string x = std::to_string(geo->x + geo->width / 2), y = std::to_string(geo->y + geo->height / 2);
  auto right_click = [&] { sh("xdotool mousemove " + x + " " + y + " click 3"); };

  // The tray may still be laying the new icon out: until a menu has opened once, click again.
  bool menu_shown = false;
  for (int attempt = 0; attempt < 4 && !menu_shown; ++attempt) {
    if (attempt > 0) {
      geo = icon->geometry();
      ASSERT_TRUE(geo.has_value());
      x = std::to_string(geo->x + geo->width / 2);
      y = std::to_string(geo->y + geo->height / 2);
    }
    right_click();
    menu_shown = wait_until([&] { return !icon->last_menu_labels().empty(); }, std::chrono::seconds(3));
  }
  ASSERT_TRUE(menu_shown);
  EXPECT_EQ(icon->last_menu_labels(), (std::vector<std::string>{"Opened 1", "-", "auto", "confirm"}));
  EXPECT_TRUE(icon->last_menu_checked().empty());  // neither mode shows as chosen
  sh("sleep 0.3; xdotool key Escape");
  show_extra = true;
  right_click();
  ASSERT_TRUE(wait_until([&] { return icon->last_menu_labels().front() == "Opened 2"; }));
  EXPECT_EQ(icon->last_menu_labels(),
            (std::vector<std::string>{"Opened 2", "Extra", "-", "auto", "confirm"}));
  // Down to "auto" (the fourth entry, the separator is skipped) and choose it.
  sh("sleep 0.3; xdotool key Down Down Down Return");
  ASSERT_TRUE(wait_until([&] { return log.snapshot().size() == 1; }));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"auto"}));

  // The auto item is now checked; choosing confirm runs only confirm's action.
  right_click();
  ASSERT_TRUE(wait_until([&] { return icon->last_menu_labels().front() == "Opened 3"; }));
  EXPECT_EQ(icon->last_menu_checked(), (std::vector<std::string>{"auto"}));
  sh("sleep 0.3; xdotool key Down Down Down Down Return");
  ASSERT_TRUE(wait_until([&] { return log.snapshot().size() == 2; }));
  EXPECT_EQ(log.snapshot().back(), "confirm");

  // A double click runs the hidden default item once; the single clicks it contains do nothing.
  sh("xdotool mousemove " + x + " " + y + " click --repeat 2 --delay 60 1");
  ASSERT_TRUE(wait_until([&] { return log.snapshot().size() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"auto", "confirm", "default"}));

  // While an action runs, choices are dropped, not kept for later: neither a menu item nor a double
  // click runs once the action has ended.
  hold = true;
  right_click();
  ASSERT_TRUE(wait_until([&] { return icon->last_menu_labels().front() == "Opened 4"; }));
  sh("sleep 0.3; xdotool key Down Return");
  ASSERT_TRUE(wait_until([&] { return log.snapshot().size() == 4; }));
  right_click();
  ASSERT_TRUE(wait_until([&] { return icon->last_menu_labels().front() == "Opened 5"; }));
  sh("sleep 0.3; xdotool key Down Down Down Return; sleep 0.2; xdotool key Escape");
  sh("sleep 0.3; xdotool mousemove " + x + " " + y + " click --repeat 2 --delay 60 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hold = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"auto", "confirm", "default", "first"}));

  // Once it has ended, the next choice runs; actions ran one at a time on the icon's own thread.
  right_click();
  ASSERT_TRUE(wait_until([&] { return icon->last_menu_labels().front() == "Opened 6"; }));
  sh("sleep 0.3; xdotool key Down Return");
  ASSERT_TRUE(wait_until([&] { return log.snapshot().size() == 5; }));
  EXPECT_EQ(log.overlaps.load(), 0);
  EXPECT_EQ(log.threads.size(), 1u);
  EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u);

  icon->stop();
  EXPECT_FALSE(icon->is_embedded());
}

// GDK's warnings and criticals while a tray icon comes up; the tray host embeds the icon as it is
// built, which GTK handles badly when the icon's window is rebuilt meanwhile.
TEST_F(DesktopTest, TrayIconComesUpWithoutGdkWarnings) {
  static std::atomic<int> complaints{0};
  static std::mutex m;
  static std::string first;
  complaints = 0;
  const guint handler = g_log_set_handler(
      "Gdk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
        std::lock_guard lock(m);
        if (complaints++ == 0) first = message;
      },
      nullptr);
  GtkTray tray;
  for (int round = 0; round < 6; ++round) {
    auto icon = std::dynamic_pointer_cast<GtkTrayIcon>(
        tray.create_icon("Wrenfold", tray.placeholder_icon(), "Wrenfold", {MenuItem::make_separator()}));
    icon->run_detached();
    ASSERT_TRUE(wait_until([&] { return icon->is_embedded(); }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    icon->stop();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_log_remove_handler("Gdk", handler);
  std::lock_guard lock(m);
  EXPECT_EQ(complaints.load(), 0) << first;
}

TEST_F(DesktopTest, NotificationReachesTheNotificationService) {
  GtkTray tray;
  auto icon = tray.create_icon("Wrenfold", tray.placeholder_icon(), "Wrenfold", {});
  sh("dunstctl close-all");
  std::thread([icon] {
    icon->notify("Could not reach the server \xe2\x80\x94 try again.", "Correction failed");
  }).join();
  ASSERT_TRUE(wait_until([] { return sh("dunstctl count displayed").find('1') != std::string::npos; }));
  sh("dunstctl close-all");
  std::string history = sh("dunstctl history");
  EXPECT_NE(history.find("Could not reach the server \xe2\x80\x94 try again."), std::string::npos) << history;
  EXPECT_NE(history.find("Correction failed"), std::string::npos);
}

// ------------------------------------------------------------------ desktop services

TEST(WebAddress, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.org/download/Wrenfold-1.5.0.exe", true},
      {"http://127.0.0.1:8080/a?b=c#d", true},
      {"HTTPS://EXAMPLE.ORG/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/x", false},
      {"https://", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n--help", false},
      {"--help", false},
      {"", false},
      {"example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wf::platform::linux_os::is_web_address(c.url), c.ok) << c.url;
}

// Without any browser set up, a web address is a BrowserError, not a refusal. The desktop's
// application lists are read once per process, so the case runs in a process of its own.
TEST_F(DesktopTest, OpenUrlWithoutAnyBrowserIsABrowserError) {
  if (std::getenv("WF_NO_BROWSER_CHILD")) {
    LinuxDesktop desktop;
    try {
      desktop.open_url("https://example.org/");
    } catch (const wf::platform::BrowserError& e) {
      std::_Exit(std::string(e.what()).empty() ? 4 : 7);
    }
    std::_Exit(3);
  }
  wf::test::TempDir empty;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string(*e).starts_with("XDG_")) env.push_back(*e);
  for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
    env.push_back(std::string(name) + "=" + empty.str());
  env.push_back("WF_NO_BROWSER_CHILD=1");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=DesktopTest.OpenUrlWithoutAnyBrowserIsABrowserError";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "3: no error at all, 4: an error without its reason";
}

TEST_F(DesktopTest, OpenUrlStartsTheDefaultBrowserWithTheAddressOnly) {
  const char* log_path = std::getenv("WF_FAKE_BROWSER_LOG");
  if (!log_path) GTEST_SKIP() << "no fake browser configured";
  std::filesystem::remove(log_path);
  LinuxDesktop desktop;
  EXPECT_FALSE(desktop.open_url("file:///etc/passwd"));
  EXPECT_FALSE(desktop.open_url("https://example.org/a b;touch /tmp/wf-pwned"));
  // Characters a shell would act on reach the browser as they are, in one argument.
  const std::string url = "https://example.org/$(touch%20/tmp/wf-pwned)?v=1.5.0&x=';'";
  EXPECT_TRUE(desktop.open_url(url));
  EXPECT_TRUE(wait_until(
      [&] { return std::filesystem::exists(log_path) && !wf::test::read_file(log_path).empty(); }));
  EXPECT_EQ(wf::test::read_file(log_path), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/wf-pwned"));
}

TEST_F(DesktopTest, InformationMessageBlocksUntilOk) {
  LinuxDesktop desktop;
  auto shown = std::async(std::launch::async, [&] {
    desktop.show_info_message("Wrenfold is already running \xe2\x80\x94 check your system tray.", "Wrenfold");
  });
  ASSERT_TRUE(wait_until([] { return !sh("xdotool search --name '^Wrenfold$'").empty(); }));
  EXPECT_EQ(shown.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The window manager may not manage the new dialog yet: activate it and press Return until it
  // answers.
  bool answered = false;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    std::string id = sh("xdotool search --name '^Wrenfold$' | head -n1");
    id.erase(id.find_last_not_of("\n") + 1);
    sh("xdotool windowactivate --sync " + id + " >/dev/null 2>&1; xdotool key Return");
    answered = shown.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  }
  EXPECT_TRUE(answered);
  // The future waits for the dialog when it goes: never leave one open behind a failure.
  if (!answered) sh("xdotool search --name '^Wrenfold$' windowclose >/dev/null 2>&1");
}

}  // namespace

// ------------------------------------------------------------------ the listening state

namespace {

// Pixels of the screen in the rectangle that are the listening dot's red (#E53935), read with
// ImageMagick from the root window (no compositor runs, so the root holds what is shown).
int pixels_of(const wf::platform::linux_os::IconGeometry& g, const std::string& colour) {
  const std::string out =
      sh("import -window root png:- | convert - -crop " + std::to_string(g.width) + "x" +
         std::to_string(g.height) + "+" + std::to_string(g.x) + "+" + std::to_string(g.y) +
         " +repage -fuzz 8% -fill black +opaque '" + colour + "' -fill white -opaque '" + colour +
         "' -format '%[fx:int(mean*w*h+0.5)]' info:");
  return std::atoi(out.c_str());
}
int red_pixels(const wf::platform::linux_os::IconGeometry& g) {
  return pixels_of(g, "#E53935");
}

}  // namespace

TEST_F(DesktopTest, TrayIconShowsItsListeningImageAndBack) {
  GtkTray tray;
  auto icon = std::dynamic_pointer_cast<GtkTrayIcon>(
      tray.create_icon("Wrenfold", tray.placeholder_icon(), "Wrenfold", {}));
  ASSERT_TRUE(icon);
  icon->run_detached();
  ASSERT_TRUE(wait_until([&] { return icon->is_embedded(); }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto geo = icon->geometry();
  ASSERT_TRUE(geo.has_value());
  EXPECT_EQ(red_pixels(*geo), 0);
  icon->set_listening(true);
  // The dot covers about a fifth of the icon's area at any tray size.
  EXPECT_TRUE(wait_until([&] { return red_pixels(*geo) > geo->width * geo->height / 12; }))
      << red_pixels(*geo) << " red pixels of " << geo->width * geo->height;
  if (const char* dir = std::getenv("WF_SCREENSHOTS"))
    sh("import -window root -crop 160x40+1120+0 +repage '" + std::string(dir) + "/tray-listening.png'");
  icon->set_listening(false);
  EXPECT_TRUE(wait_until([&] { return red_pixels(*geo) == 0; }));
  // A press heard that put nothing on screen: the green check for a moment, then the icon again.
  icon->show_heard();
  EXPECT_TRUE(wait_until([&] { return pixels_of(*geo, "#2E9E4F") > geo->width * geo->height / 14; }));
  EXPECT_TRUE(wait_until([&] { return pixels_of(*geo, "#2E9E4F") == 0; }, std::chrono::seconds(5)));
  icon->stop();
}
