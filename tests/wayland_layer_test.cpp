// SPDX-License-Identifier: GPL-3.0-or-later
// The Wayland layer's pieces that need no compositor: the choice of layer and desktop from the
// session's environment, sway's names of combinations and of the bindings in a sway config, the
// socket through which `wrenfold --run NAME` reaches the running instance, and the keyboard made
// of a hotkey source and a key injector.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "platform/keyboard.h"
#include "platform/linux/wayland/command_socket.h"
#include "platform/linux/wayland/session.h"
#include "platform/linux/wayland/sway_ipc.h"
#include "platform/linux/wayland/wayland_keyboard.h"
#include "support/temp_dir.h"

namespace {

namespace wl = wf::platform::linux_os::wayland;
using wf::platform::KeyboardError;
using wl::Layer;

TEST(WaylandSession, LayerFollowsTheSessionNotTheDisplayVariables) {
  const struct {
    const char* wayland_display;
    const char* session_type;
    Layer layer;
  } cases[] = {
      {nullptr, nullptr, Layer::x11},  // a plain X11 session
      {nullptr, "x11", Layer::x11},
      {"wayland-0", nullptr, Layer::wayland},  // a compositor's session without the login manager's word
      {"wayland-0", "wayland", Layer::wayland},
      {"wayland-1", "Wayland", Layer::wayland},
      {nullptr, "wayland", Layer::wayland},  // the default display then
      {"wayland-0", "x11", Layer::x11},      // a compositor nested in an X11 desktop
      {"", "", Layer::x11},
      {"", "tty", Layer::x11},
      {"wayland-0", "tty", Layer::wayland},
  };
  for (const auto& c : cases) {
    // A std::string cannot be made from a null pointer, so an unset variable is shown as (unset),
    // which also keeps it apart from an empty one.
    SCOPED_TRACE(std::string(c.wayland_display ? c.wayland_display : "(unset)") + " / " +
                 (c.session_type ? c.session_type : "(unset)"));
    // A session type of x11 or wayland decides first, whatever its case: wayland-0 with x11 gives
    // x11, and no display with wayland gives wayland. With another type or none, a display name
    // that is not empty decides, so tty gives wayland beside wayland-0 and x11 beside an empty
    // name.
    EXPECT_EQ(wl::choose_layer(c.wayland_display, c.session_type), c.layer);
  }
}

// A socket path from sway is enough without a desktop name. Otherwise the list decides, and it can
// hold several names parted by colons: ubuntu:GNOME gives gnome through its second entry. Empty
// text counts like an unset variable, and an unknown name gives other.
TEST(WaylandSession, DesktopFromSwaysSocketOrTheCurrentDesktopList) {
  const struct {
    const char* swaysock;
    const char* current;
    wl::Desktop desktop;
  } cases[] = {
      {"/run/user/1000/sway-ipc.sock", nullptr, wl::Desktop::sway},
      {nullptr, "sway", wl::Desktop::sway},
      {nullptr, "KDE", wl::Desktop::kde},
      {nullptr, "ubuntu:GNOME", wl::Desktop::gnome},
      {nullptr, "Hyprland", wl::Desktop::wlroots},
      {nullptr, "X-Cinnamon", wl::Desktop::other},
      {"", "", wl::Desktop::other},
      {nullptr, nullptr, wl::Desktop::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "(unset)");
    EXPECT_EQ(wl::choose_desktop(c.swaysock, c.current), c.desktop);
  }
}

// The result has one fixed form, so that two spellings of a combination compare equal as strings:
// alt+ctrl+D and ctrl+alt+d both become Ctrl+Mod1+d. Named keys turn into keysym names, such as
// enter into Return and page_up into Prior.
TEST(SwayNames, CombinationsAsBindsymNamesThem) {
  const struct {
    const char* combination;
    const char* keys;
  } cases[] = {
      {"ctrl+alt+d", "Ctrl+Mod1+d"},   {"alt+ctrl+D", "Ctrl+Mod1+d"},          {"shift+f5", "Shift+F5"},
      {"windows+space", "Mod4+space"}, {"ctrl+alt+enter", "Ctrl+Mod1+Return"}, {"ctrl+page_up", "Ctrl+Prior"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combination);
    EXPECT_EQ(wl::sway_keys(c.combination), c.keys);
  }
  // An unknown key, modifiers with no key and an empty part between two plus signs must each
  // throw, not give a partial name.
  for (const char* bad : {"ctrl+alt+nosuchkey", "ctrl+alt", "ctrl++d"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(wl::sway_keys(bad), KeyboardError);
  }
}

// A config line is brought into the form sway_keys gives, so the two can be compared directly.
// Options are skipped, variables are replaced from vars and modifiers are reordered: --no-repeat
// --locked Ctrl+$alt+d ends as Ctrl+Mod1+d.
TEST(SwayNames, BindingsOfAConfigCompareWithCombinations) {
  const std::map<std::string, std::string> vars = {{"$mod", "Mod4"}, {"$alt", "Mod1"}};
  const struct {
    const char* line;
    // Holds nullopt for a line that binds no keysym. Such lines are ordinary in a config, so they
    // are not errors.
    std::optional<std::string> keys;
  } cases[] = {
      {"bindsym $mod+Return exec foot", "Mod4+Return"},
      {"    bindsym Mod1+Control+d exec something", "Ctrl+Mod1+d"},
      {"bindsym --no-repeat --locked Ctrl+$alt+d exec x", "Ctrl+Mod1+d"},
      {"bindsym Ctrl+Alt+D exec x", "Ctrl+Mod1+D"},  // the keysym D, not d
      {"bindcode 40 exec x", std::nullopt},
      {"# bindsym Ctrl+Mod1+d exec x", std::nullopt},
      {"bindsym --release", std::nullopt},
      {"set $mod Mod4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(wl::sway_binding_keys(c.line, vars), c.keys);
  }
}

// What the running instance was handed, and what it answers.
struct Instance {
  // The listener calls handle while the test thread is inside send_command. The tests read
  // commands without the lock, but only after send_command has returned with the answer.
  std::mutex mutex;
  std::vector<std::string> commands;
  bool takes = true;
  // The command is recorded before the answer is worked out, so a refused one is listed too. The
  // sender sees true as status 0 and false as status 1.
  bool handle(const std::string& command) {
    std::lock_guard lock(mutex);
    commands.push_back(command);
    return takes && (command == "correction" || command == "voice");
  }
};

TEST(RunCommand, ReachesTheRunningInstanceOfThisUserAndSaysWhatHappened) {
  wf::test::TempDir dir;
  const auto path = dir.path() / "wrenfold.sock";
  auto instance = std::make_shared<Instance>();
  // The lambda shares ownership, so the Instance lives for as long as the listener keeps the
  // callback.
  wl::listen_for_commands(path, [instance](const std::string& c) { return instance->handle(c); });
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const struct {
    const char* command;
    int status;
    const char* message;
  } cases[] = {
      {"correction", 0, ""},
      {"voice", 0, ""},
      {"nonsense", 1, "The running Wrenfold has no hotkey for \"nonsense\" now."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto outcome = wl::send_command(path, c.command);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.message, c.message);
  }
  EXPECT_EQ(instance->commands, (std::vector<std::string>{"correction", "voice", "nonsense"}));

  // A second instance (after the first one crashed) takes the socket over.
  auto second = std::make_shared<Instance>();
  // This instance refuses even correction, which the first one accepts, so status 1 below shows
  // who answered.
  second->takes = false;
  wl::listen_for_commands(path, [second](const std::string& c) { return second->handle(c); });
  EXPECT_EQ(wl::send_command(path, "correction").status, 1);
  EXPECT_EQ(second->commands.size(), 1u);
  EXPECT_EQ(instance->commands.size(), 3u);
}

TEST(RunCommand, NoInstanceAndAFileInTheWayAreTold) {
  wf::test::TempDir dir;
  // With nobody listening the sender gets an outcome to print, not an exception.
  const auto nothing = wl::send_command(dir.path() / "wrenfold.sock", "correction");
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.message,
            "Wrenfold is not running: start it first, then use \"wrenfold --run correction\".");
  // A file that is no socket is never removed to make room.
  const auto file = dir.path() / "taken.sock";
  wf::test::write_file(file, "the user's");
  EXPECT_THROW(wl::listen_for_commands(file, [](const std::string&) { return true; }),
               wl::CommandSocketError);
  EXPECT_EQ(wf::test::read_file(file), "the user's");
}

// The runtime folder counts only if it is an absolute path to an existing folder. A relative path,
// a missing folder and an empty value all lead to the fallback, here /elsewhere/wrenfold.sock.
TEST(RunCommand, SocketLiesInTheRuntimeFolderOfThisUserElseTheFallback) {
  wf::test::TempDir dir;
  {
    wf::test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.str().c_str());
    EXPECT_EQ(wl::command_socket_path("wrenfold", "/elsewhere"), dir.path() / "wrenfold.sock");
  }
  for (const char* runtime : {"relative/folder", "/nonexistent-runtime-folder", ""}) {
    wf::test::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(wl::command_socket_path("wrenfold", "/elsewhere"),
              std::filesystem::path("/elsewhere/wrenfold.sock"));
  }
}

// A hotkey source and an injector that record what they were asked.
struct Recorded {
  std::vector<std::string> calls;
  // Keyed by command and not by combination, so a press of correction can be fired whichever keys
  // it is bound to.
  std::map<std::string, std::function<void()>> presses;
};

class RecordingSource : public wl::HotkeySource {
 public:
  explicit RecordingSource(Recorded& r) : r_(r) {}
  void bind(const std::string& command, const std::string& combination,
            std::function<void()> press) override {
    // Plays a desktop that refuses the keys. It throws before anything is recorded, so a refused
    // bind leaves no entry in calls or presses.
    if (combination == "ctrl+alt+x") throw KeyboardError("taken");
    r_.calls.push_back("bind " + command + " " + combination);
    r_.presses[command] = std::move(press);
  }
  void unbind(const std::string& command) override {
    r_.calls.push_back("unbind " + command);
    r_.presses.erase(command);
  }

 private:
  // Only a reference: the Recorded must outlive the keyboard that holds this source. The test
  // declares it first, so it is destroyed last.
  Recorded& r_;
};

TEST(WaylandKeyboardComposition, PressesReachTheCallbackOfTheCommandRegisteredNow) {
  Recorded r;
  std::map<std::string, std::string> settings = {{"ctrl+alt+d", "correction"},
                                                 {"ctrl+alt+v", "voice"},
                                                 {"ctrl+alt+k", "correction"},
                                                 {"ctrl+alt+x", "voice"}};
  // The null first argument leaves the keyboard without an injector, which is why send throws at
  // the end of the test.
  wl::WaylandKeyboard keyboard(nullptr, std::make_shared<RecordingSource>(r),
                               [&](const std::string& c) -> std::optional<std::string> {
                                 auto it = settings.find(c);
                                 if (it == settings.end()) return std::nullopt;
                                 return it->second;
                               });
  std::vector<std::string> ran;
  keyboard.add_hotkey("ctrl+alt+d", [&] { ran.push_back("correction via d"); });
  keyboard.add_hotkey("ctrl+alt+v", [&] { ran.push_back("voice via v"); });
  // A press from the source and run_command are two ways to the same registered callback.
  r.presses.at("correction")();
  EXPECT_TRUE(keyboard.run_command("voice"));
  // The user moves the correction to another combination.
  keyboard.remove_hotkey("ctrl+alt+d");
  keyboard.add_hotkey("ctrl+alt+k", [&] { ran.push_back("correction via k"); });
  EXPECT_TRUE(keyboard.run_command("correction"));
  // The press and run_command both reach the callback for k now, which gives the last two entries
  // of ran.
  r.presses.at("correction")();
  EXPECT_EQ(ran, (std::vector<std::string>{"correction via d", "voice via v", "correction via k",
                                           "correction via k"}));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"bind correction ctrl+alt+d", "bind voice ctrl+alt+v",
                                               "unbind correction", "bind correction ctrl+alt+k"}));

  // What the desktop refuses, what starts no command and what is not registered.
  keyboard.remove_hotkey("ctrl+alt+v");
  // The lookup gives voice, then the source refuses the keys. The failed call must not leave voice
  // registered, as the next check shows.
  EXPECT_THROW(keyboard.add_hotkey("ctrl+alt+x", [] {}), KeyboardError);
  EXPECT_FALSE(keyboard.run_command("voice"));
  // These keys are not in settings, so the lookup returns nullopt and there is no command to bind.
  EXPECT_THROW(keyboard.add_hotkey("ctrl+alt+q", [] {}), KeyboardError);
  EXPECT_THROW(keyboard.add_hotkey("ctrl+", [] {}), KeyboardError);
  EXPECT_THROW(keyboard.remove_hotkey("ctrl+alt+v"), wf::platform::HotkeyLookupError);
  EXPECT_THROW(keyboard.send("ctrl+c"), KeyboardError);
  EXPECT_THROW(keyboard.read_combination(), KeyboardError);
}

}  // namespace
