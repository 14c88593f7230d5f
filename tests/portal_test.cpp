// SPDX-License-Identifier: GPL-3.0-or-later
// The portal clients against a portal of the tests' own (tests/tools/fake_portal.cpp) on a private
// session bus that each test starts and stops by PID: the remote desktop session's keys, kept
// permission and clipboard, global shortcuts, as GNOME 43 and a newer GNOME answer them; and GNOME's
// custom keyboard shortcuts in a settings file of the test's own.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/keyboard.h"
#include "platform/linux/wayland/gnome_shortcuts.h"
#include "platform/linux/wayland/portal_global_shortcuts.h"
#include "platform/linux/wayland/portal_pieces.h"
#include "platform/linux/wayland/portal_remote_desktop.h"
#include "platform/linux/wayland/wayland_services.h"
#include "support/temp_dir.h"

extern char** environ;

namespace wf::platform::linux_os::wayland {
namespace {

using namespace std::chrono_literals;

// GSettings keeps its backend for the life of the process: every test of this program writes GNOME's
// settings into a file of its own, never into the user's.
struct PrivateSettings {
  PrivateSettings() {
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", home.str().c_str(), 1);
  }
  test::TempDir home;
};
PrivateSettings& private_settings() {
  static PrivateSettings settings;
  return settings;
}
const bool settings_set_up = (private_settings(), true);

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The bus daemon's complaints about this machine's limits are not the test's business.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A session bus of its own and the fake portal on it, playing one desktop.
class FakeDesktop {
 public:
  explicit FakeDesktop(const std::string& as) {
    const std::string socket = (dir_.path() / "bus").string();
    address_ = "unix:path=" + socket;
    bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    env_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
    portal_pid_ = spawn({WF_FAKE_PORTAL, as});
    control_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    for (int i = 0; control_ && i < 1000 && !portal_owned(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~FakeDesktop() {
    if (control_) g_object_unref(control_);
    stop(portal_pid_);
    stop(bus_pid_);
  }
  bool ready() const { return bus_pid_ > 0 && portal_pid_ > 0 && control_ && portal_owned(); }

  // A call on the fake's control object; the reply, or null with the error's text in `error`.
  Variant control(const char* method, GVariant* params = nullptr, std::string* error = nullptr) const {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(control_, kPortalName, "/org/wrenfold/test",
                                                  "org.wrenfold.test.FakePortal", method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &e);
    if (!reply && error) *error = e ? e->message : "no reply";
    if (e) g_error_free(e);
    return Variant(reply);
  }

  // The calls the portal got, as (interface.method, arguments as GVariant text).
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::vector<std::pair<std::string, std::string>> out;
    Variant reply = control("Calls");
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(ss))", &iter);
    const gchar *name = nullptr, *args = nullptr;
    while (g_variant_iter_next(iter, "(&s&s)", &name, &args)) out.emplace_back(name, args);
    g_variant_iter_free(iter);
    return out;
  }
  std::vector<std::string> calls_named(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& [n, args] : calls())
      if (n == name) out.push_back(args);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& [n, args] : calls()) out.push_back(n);
    return out;
  }

  // Another program copies content in these formats.
  void other_copies(const std::vector<std::pair<std::string, std::string>>& formats) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(say)"));
    for (auto& [type, bytes] : formats)
      g_variant_builder_add(&b, "(s@ay)", type.c_str(),
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
    control("OtherCopies", g_variant_new("(@a(say))", g_variant_builder_end(&b)));
  }
  // Another program pastes the format; nullopt when the clipboard has none to give.
  std::optional<std::string> other_pastes(const std::string& type) const {
    std::string error;
    Variant reply = control("OtherPastes", g_variant_new("(s)", type.c_str()), &error);
    if (!reply) return std::nullopt;
    GVariant* bytes = g_variant_get_child_value(reply.get(), 0);
    gsize n = 0;
    const void* data = g_variant_get_fixed_array(bytes, &n, 1);
    std::string out(static_cast<const char*>(data), n);
    g_variant_unref(bytes);
    return out;
  }

 private:
  bool portal_owned() const {
    GVariant* reply =
        g_dbus_connection_call_sync(control_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kPortalName),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  test::TempDir dir_;
  std::string address_;
  pid_t bus_pid_ = -1, portal_pid_ = -1;
  std::unique_ptr<test::ScopedEnv> env_;
  GDBusConnection* control_ = nullptr;
};

// Reads the clipboard until it holds the text: the portal says what it holds on its own thread.
bool wait_until_text(Clipboard& clipboard, const std::string& text) {
  for (int i = 0; i < 2000; ++i) {
    try {
      if (clipboard.read_text() == text) return true;
    } catch (const ClipboardError&) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The keys the portal was told of, as "29 down", "46 up".
std::vector<std::string> keys_sent(const FakeDesktop& desktop) {
  std::vector<std::string> out;
  static const std::regex key(R"(, (\d+), uint32 (\d)\)$)");
  for (auto& args : desktop.calls_named("RemoteDesktop.NotifyKeyboardKeycode")) {
    std::smatch m;
    if (std::regex_search(args, m, key)) out.push_back(m[1].str() + (m[2] == "1" ? " down" : " up"));
  }
  return out;
}

// ---------------------------------------------------------------- names of keys and combinations

TEST(PortalNotation, CombinationsAsTheDesktopWritesThem) {
  struct Case {
    const char* combination;
    const char* trigger;      // the portal's shortcuts notation
    const char* accelerator;  // GNOME's
  } cases[] = {
      {"ctrl+alt+d", "CTRL+ALT+d", "<Control><Alt>d"},
      {"ctrl+alt+v", "CTRL+ALT+v", "<Control><Alt>v"},
      {"Shift + Windows + F5", "SHIFT+LOGO+F5", "<Shift><Super>F5"},
      {"alt+space", "ALT+space", "<Alt>space"},
      {"ctrl+enter", "CTRL+Return", "<Control>Return"},
      {"ctrl+page_down", "CTRL+Page_Down", "<Control>Page_Down"},
      {"windows+f12", "LOGO+F12", "<Super>F12"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(portal_trigger(c.combination), c.trigger) << c.combination;
    EXPECT_EQ(gnome_accelerator(c.combination), c.accelerator) << c.combination;
  }
  for (const char* bad : {"", "ctrl+", "ctrl+alt", "hyper+d"}) {
    EXPECT_THROW(portal_trigger(bad), KeyboardError) << bad;
    EXPECT_THROW(gnome_accelerator(bad), KeyboardError) << bad;
  }
}

TEST(PortalNotation, KeysByInputEventCode) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> code;
  } cases[] = {
      {"ctrl", 29},
      {"alt", 56},
      {"shift", 42},
      {"windows", 125},
      {"c", 46},
      {"v", 47},
      {"C", 46},
      {"a", 30},
      {"q", 16},
      {"z", 44},
      {"m", 50},
      {"1", 2},
      {"0", 11},
      {"f1", 59},
      {"f10", 68},
      {"f11", 87},
      {"f12", 88},
      {"f13", 183},
      {"enter", 28},
      {"space", 57},
      {"esc", 1},
      {"comma", 51},
      {"delete", 111},
      {"page_up", 104},
      {"hyper", std::nullopt},
      {"f25", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(evdev_keycode(c.name), c.code) << c.name;
}

// ---------------------------------------------------------------- the remote desktop session

std::string mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "absent";
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%03o", st.st_mode & 0777);
  return buffer;
}

struct DesktopCase {
  const char* as;
  std::uint32_t remote_desktop, clipboard;
  bool kept;  // the permission is remembered
};

class RemoteDesktop : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(RemoteDesktop, AsksForTheKeyboardAndKeepsThePermissionWhereTheDesktopCan) {
  const auto& c = GetParam();
  FakeDesktop desktop(c.as);
  ASSERT_TRUE(desktop.ready());
  test::TempDir data;
  const auto token_file = data.path() / "remote-desktop-token";
  auto bus = std::make_shared<PortalBus>();
  const auto offer = remote_desktop_offer(*bus);
  EXPECT_EQ(offer.remote_desktop, c.remote_desktop);
  EXPECT_EQ(offer.clipboard, c.clipboard);
  EXPECT_EQ(offer.remembers(), c.kept);

  for (int start = 1; start <= 3; ++start) {
    RemoteDesktopSession session(bus, {token_file, true, 30s});
    EXPECT_EQ(session.clipboard_enabled(), c.clipboard > 0) << start;
  }
  const auto select = desktop.calls_named("RemoteDesktop.SelectDevices");
  ASSERT_EQ(select.size(), 3u);
  std::vector<std::string> dialogs = desktop.calls_named("dialog");
  for (auto& args : select) EXPECT_NE(args.find("'types': <uint32 1>"), std::string::npos) << args;
  if (c.kept) {
    // Asked once; each later start brings the token of the one before, which is good for one use.
    for (auto& args : select) EXPECT_NE(args.find("'persist_mode': <uint32 2>"), std::string::npos) << args;
    EXPECT_EQ(select[0].find("restore_token"), std::string::npos);
    EXPECT_NE(select[1].find("'restore_token': <'grant-1'>"), std::string::npos) << select[1];
    EXPECT_NE(select[2].find("'restore_token': <'grant-2'>"), std::string::npos) << select[2];
    EXPECT_EQ(dialogs, (std::vector<std::string>{"shown", "restored", "restored"}));
    EXPECT_EQ(test::read_file(token_file), "grant-3\n");
    EXPECT_EQ(mode_of(token_file.string()), "600");
  } else {
    for (auto& args : select) EXPECT_EQ(args.find("persist_mode"), std::string::npos) << args;
    EXPECT_EQ(dialogs, (std::vector<std::string>{"shown", "shown", "shown"}));
    EXPECT_EQ(mode_of(token_file.string()), "absent");
  }
  // The clipboard is asked for before the session starts, and only where there is one.
  const auto names = desktop.names();
  const auto first_start = std::find(names.begin(), names.end(), "RemoteDesktop.Start");
  const auto first_clipboard = std::find(names.begin(), names.end(), "Clipboard.RequestClipboard");
  if (c.clipboard)
    EXPECT_LT(first_clipboard, first_start);
  else
    EXPECT_EQ(first_clipboard, names.end());
  // Each session is closed with its object.
  EXPECT_EQ(desktop.calls_named("Session.Close").size(), 3u);
}

TEST_P(RemoteDesktop, PressesCombinationsAndReleasesModifiers) {
  FakeDesktop desktop(GetParam().as);
  ASSERT_TRUE(desktop.ready());
  auto session = std::make_shared<RemoteDesktopSession>(std::make_shared<PortalBus>(),
                                                        RemoteDesktopSession::Options{{}, false, 30s});
  PortalKeyInjector keys(session);
  keys.send("ctrl+c");
  keys.send("Ctrl + V");
  for (const char* modifier : {"ctrl", "alt", "shift"}) keys.release_key(modifier);
  EXPECT_EQ(keys_sent(desktop),
            (std::vector<std::string>{"29 down", "46 down", "46 up", "29 up",  //
                                      "29 down", "47 down", "47 up", "29 up",  //
                                      "29 up", "97 up", "56 up", "100 up", "42 up", "54 up"}));
  EXPECT_THROW(keys.send("ctrl+hyper"), KeyboardError);
  EXPECT_THROW(keys.release_key("d"), KeyboardError);
  EXPECT_EQ(keys_sent(desktop).size(), 14u);  // a refused combination presses nothing
}

TEST_P(RemoteDesktop, ARefusalClosesTheSessionAndKeepsNoToken) {
  FakeDesktop desktop(GetParam().as);
  ASSERT_TRUE(desktop.ready());
  test::TempDir data;
  const auto token_file = data.path() / "remote-desktop-token";
  desktop.control("RefuseNext");
  auto bus = std::make_shared<PortalBus>();
  EXPECT_THROW(RemoteDesktopSession(bus, {token_file, true, 30s}), PortalRefused);
  EXPECT_EQ(desktop.calls_named("Session.Close").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(token_file));
  // Asked again at the next start, which the user allows.
  RemoteDesktopSession session(bus, {token_file, true, 30s});
  EXPECT_EQ(desktop.calls_named("dialog"), (std::vector<std::string>{"shown", "shown"}));
}

INSTANTIATE_TEST_SUITE_P(Desktops, RemoteDesktop,
                         ::testing::Values(DesktopCase{"gnome43", 1, 0, false},
                                           DesktopCase{"gnome-newer", 2, 1, true}),
                         [](const auto& info) {
                           return std::string(info.param.remote_desktop == 1 ? "Gnome43" : "NewerGnome");
                         });

// The session is started in the background at start; a start the user refused is asked again at
// the next use, and a second refusal is said in words for the user.
TEST(RemoteDesktopStarter, ARefusedStartIsAskedAgainAtTheNextUse) {
  for (int refusals : {0, 1, 2}) {
    SCOPED_TRACE(refusals);
    FakeDesktop desktop("gnome-newer");
    ASSERT_TRUE(desktop.ready());
    for (int i = 0; i < refusals; ++i) desktop.control("RefuseNext");
    test::TempDir data;
    SessionStarter starter(std::make_shared<PortalBus>(), {data.path() / "token", false, 30s});
    PortalKeyInjector keys(starter.source());
    if (refusals < 2) {
      keys.send("ctrl+c");
      EXPECT_EQ(keys_sent(desktop), (std::vector<std::string>{"29 down", "46 down", "46 up", "29 up"}));
      keys.send("ctrl+v");  // the granted session is kept: nothing is asked again
      EXPECT_EQ(desktop.calls_named("dialog").size(), static_cast<std::size_t>(refusals + 1));
    } else {
      try {
        keys.send("ctrl+c");
        ADD_FAILURE() << "keys without a session";
      } catch (const KeyboardError& e) {
        EXPECT_NE(std::string(e.what()).find("allow it when the desktop asks"), std::string::npos)
            << e.what();
      }
      EXPECT_TRUE(keys_sent(desktop).empty());
      EXPECT_EQ(desktop.calls_named("dialog").size(), 2u);
    }
  }
}

TEST(RemoteDesktopAbsent, NoSessionBusIsAClearErrorAndNoneIsStarted) {
  test::TempDir runtime;
  test::ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  test::ScopedEnv empty_runtime("XDG_RUNTIME_DIR", runtime.str().c_str());
  EXPECT_THROW(PortalBus(), PortalError);
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
}

TEST(RemoteDesktopAbsent, NoPortalIsAClearError) {
  test::TempDir dir;
  // A bus with no portal on it.
  const std::string socket = (dir.path() / "bus").string();
  const std::string address = "unix:path=" + socket;
  pid_t bus_pid = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
  for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  {
    test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    auto bus = std::make_shared<PortalBus>();
    EXPECT_EQ(remote_desktop_offer(*bus).remote_desktop, 0u);
    EXPECT_FALSE(global_shortcuts_offered(*bus));
    try {
      RemoteDesktopSession session(bus, {{}, false, 5s});
      ADD_FAILURE() << "a session without a portal";
    } catch (const PortalError& e) {
      EXPECT_STREQ(e.what(), "This desktop's portal offers no remote desktop session.");
    }
  }
  stop(bus_pid);
}

// ---------------------------------------------------------------- the portal's clipboard

class PortalClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.ready());
    session = std::make_shared<RemoteDesktopSession>(std::make_shared<PortalBus>(),
                                                     RemoteDesktopSession::Options{{}, true, 30s});
    clipboard = std::make_unique<PortalClipboard>(session);
  }
  // The clipboard has seen `n` changes: signals arrive on the portal's thread.
  void wait_changes(std::uint64_t n) {
    for (int i = 0; i < 2000 && clipboard->change_count().value_or(0) < n; ++i)
      std::this_thread::sleep_for(5ms);
  }

  FakeDesktop desktop{"gnome-newer"};
  std::shared_ptr<RemoteDesktopSession> session;
  std::unique_ptr<PortalClipboard> clipboard;
};

TEST_F(PortalClipboardTest, ReadsAndWritesTextWithOtherPrograms) {
  const auto start = clipboard->change_count().value();
  desktop.other_copies({{"text/plain;charset=utf-8", "teh selected txet"}, {"text/html", "<b>teh</b>"}});
  wait_changes(start + 1);
  EXPECT_EQ(clipboard->read_text(), "teh selected txet");

  clipboard->write_text("the selected text");
  EXPECT_EQ(clipboard->change_count().value(), start + 2);
  EXPECT_EQ(clipboard->read_text(), "the selected text");  // this process's own content, from memory
  for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"})
    EXPECT_EQ(desktop.other_pastes(type), "the selected text") << type;
  EXPECT_TRUE(clipboard->wait_until_served(10s));
  EXPECT_EQ(desktop.other_pastes("text/html"), std::nullopt);  // nothing of the old content is served

  // The empty text leaves the clipboard without text.
  clipboard->write_text("");
  EXPECT_EQ(clipboard->read_text(), "");
  EXPECT_EQ(desktop.other_pastes("text/plain;charset=utf-8"), std::nullopt);
  const auto set = desktop.calls_named("Clipboard.SetSelection");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_NE(set[1].find("'mime_types': <@as []>"), std::string::npos) << set[1];
}

TEST_F(PortalClipboardTest, KeepsEveryFormatAndGivesItBack) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string text = "caption of the picture";
  desktop.other_copies({{"image/png", png}, {"text/plain;charset=utf-8", text}, {"TARGETS", "x"}});
  wait_changes(1);
  auto kept = clipboard->save_content();
  ASSERT_TRUE(kept);

  clipboard->write_text("corrected");  // the paste-back's text
  EXPECT_EQ(desktop.other_pastes("text/plain;charset=utf-8"), "corrected");
  ASSERT_TRUE(clipboard->restore_content(*kept));
  EXPECT_EQ(desktop.other_pastes("image/png"), png);  // bytes with NULs, whole
  EXPECT_EQ(desktop.other_pastes("text/plain;charset=utf-8"), text);
  EXPECT_EQ(desktop.other_pastes("TARGETS"), std::nullopt);  // a name of the bridge, not content
  EXPECT_EQ(clipboard->read_text(), text);
}

TEST_F(PortalClipboardTest, AnEmptyClipboardKeepsNothing) {
  EXPECT_EQ(clipboard->save_content(), nullptr);
  EXPECT_EQ(clipboard->read_text(), "");
}

TEST(PortalClipboardGnome43, NoClipboardWithoutThePortalsOwn) {
  FakeDesktop desktop("gnome43");
  ASSERT_TRUE(desktop.ready());
  auto session = std::make_shared<RemoteDesktopSession>(std::make_shared<PortalBus>(),
                                                        RemoteDesktopSession::Options{{}, true, 30s});
  EXPECT_FALSE(session->clipboard_enabled());
  EXPECT_THROW(PortalClipboard{session}, PortalError);
}

// ---------------------------------------------------------------- global shortcuts

struct Presses {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::function<void()> of(const std::string& command) {
    return [this, command] {
      std::lock_guard lock(mutex);
      seen.push_back(command);
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return seen.size() >= n; });
  }
};

TEST(GlobalShortcuts, OffersWrenfoldsCombinationsAndRunsTheCommandOnEachPress) {
  FakeDesktop desktop("gnome-newer");
  ASSERT_TRUE(desktop.ready());
  auto bus = std::make_shared<PortalBus>();
  ASSERT_TRUE(global_shortcuts_offered(*bus));
  std::vector<std::string> notices;
  Presses presses;
  {
    PortalHotkeys hotkeys(
        bus, [&](const std::string& n) { notices.push_back(n); }, 30s);
    hotkeys.bind("correction", "ctrl+alt+d", presses.of("correction"));
    hotkeys.bind("voice", "ctrl+alt+v", presses.of("voice"));
    const auto bind = desktop.calls_named("GlobalShortcuts.BindShortcuts");
    ASSERT_EQ(bind.size(), 2u);
    EXPECT_NE(
        bind[1].find("('correction', {'description': <'Correct the selected text'>, 'preferred_trigger': "
                     "<'CTRL+ALT+d'>})"),
        std::string::npos)
        << bind[1];
    EXPECT_NE(bind[1].find("'preferred_trigger': <'CTRL+ALT+v'>"), std::string::npos) << bind[1];
    EXPECT_EQ(hotkeys.assigned(), (std::map<std::string, std::string>{{"correction", "Press CTRL+ALT+d"},
                                                                      {"voice", "Press CTRL+ALT+v"}}));
    EXPECT_TRUE(notices.empty());
    // Each change is a new session; the old one is closed. The names are taken in turn, so the
    // same binds at every start end with the same name, under which KDE keeps what the user assigned.
    EXPECT_EQ(desktop.calls_named("Session.Close").size(), 1u);
    const auto created = desktop.calls_named("GlobalShortcuts.CreateSession");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_NE(created[0].find("'session_handle_token': <'wrenfold_hotkeys'>"), std::string::npos)
        << created[0];
    EXPECT_NE(created[1].find("'session_handle_token': <'wrenfold_hotkeys_b'>"), std::string::npos)
        << created[1];

    desktop.control("Press", g_variant_new("(s)", "voice"));
    desktop.control("Press", g_variant_new("(s)", "correction"));
    ASSERT_TRUE(presses.wait_for(2));
    // Each press runs on a thread of its own: both arrive, in either order.
    EXPECT_EQ(std::multiset<std::string>(presses.seen.begin(), presses.seen.end()),
              (std::multiset<std::string>{"voice", "correction"}));

    hotkeys.unbind("voice");
    hotkeys.unbind("voice");  // not bound any more: nothing
    desktop.control("Press", g_variant_new("(s)", "voice"));
    desktop.control("Press", g_variant_new("(s)", "correction"));
    ASSERT_TRUE(presses.wait_for(3));
    EXPECT_EQ(presses.seen.back(), "correction");
    EXPECT_EQ(presses.seen.size(), 3u);
  }
  EXPECT_EQ(desktop.calls_named("Session.Close").size(), 3u);
}

TEST(GlobalShortcuts, KeysLeftUnassignedAreSaidAndTheBindingStays) {
  FakeDesktop desktop("gnome-newer");
  ASSERT_TRUE(desktop.ready());
  desktop.control("AssignKeys", g_variant_new("(b)", FALSE));
  std::vector<std::string> notices;
  Presses presses;
  PortalHotkeys hotkeys(
      std::make_shared<PortalBus>(), [&](const std::string& n) { notices.push_back(n); }, 30s);
  hotkeys.bind("correction", "ctrl+alt+d", presses.of("correction"));
  EXPECT_EQ(hotkeys.assigned(), (std::map<std::string, std::string>{{"correction", ""}}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("ctrl+alt+d"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("wrenfold --run correction"), std::string::npos) << notices[0];
  // Binding the other command binds both again: the correction is not said twice.
  hotkeys.bind("voice", "ctrl+alt+v", presses.of("voice"));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[1].find("wrenfold --run voice"), std::string::npos) << notices[1];
  // Once the user gives it keys in the desktop's settings, presses arrive.
  desktop.control("Press", g_variant_new("(s)", "correction"));
  ASSERT_TRUE(presses.wait_for(1));
}

TEST(GlobalShortcuts, ARefusalIsAKeyboardErrorAndKeepsTheEarlierBinding) {
  FakeDesktop desktop("gnome-newer");
  ASSERT_TRUE(desktop.ready());
  Presses presses;
  PortalHotkeys hotkeys(std::make_shared<PortalBus>(), {}, 30s);
  hotkeys.bind("correction", "ctrl+alt+d", presses.of("correction"));
  desktop.control("RefuseNext");
  try {
    hotkeys.bind("voice", "ctrl+alt+v", [] {});
    ADD_FAILURE() << "refused binding taken";
  } catch (const KeyboardError& e) {
    EXPECT_NE(std::string(e.what()).find("wrenfold --run voice"), std::string::npos) << e.what();
  }
  EXPECT_EQ(hotkeys.assigned(), (std::map<std::string, std::string>{{"correction", "Press CTRL+ALT+d"}}));
  EXPECT_THROW(hotkeys.bind("voice", "ctrl+", [] {}), KeyboardError);
  EXPECT_EQ(desktop.calls_named("GlobalShortcuts.BindShortcuts").size(), 2u);  // nothing asked for a bad one
  // The session bound before the refusal still runs the correction, and only it was closed: the new one.
  EXPECT_EQ(desktop.calls_named("Session.Close").size(), 1u);
  desktop.control("Press", g_variant_new("(s)", "correction"));
  ASSERT_TRUE(presses.wait_for(1));
  EXPECT_EQ(presses.seen, (std::vector<std::string>{"correction"}));
}

TEST(GlobalShortcuts, Gnome43HasNone) {
  FakeDesktop desktop("gnome43");
  ASSERT_TRUE(desktop.ready());
  PortalBus bus;
  EXPECT_FALSE(global_shortcuts_offered(bus));
}

// ---------------------------------------------------------------- GNOME's custom keyboard shortcuts

// GSettings keeps its backend for the life of the process: one settings file for all these tests,
// emptied before each.
class GnomeShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GnomeShortcuts::available()) GTEST_SKIP() << "GNOME's settings schemas are not installed";
    media_ = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
    g_settings_reset(media_, "custom-keybindings");
  }
  void TearDown() override {
    if (media_) g_object_unref(media_);
  }
  std::vector<std::string> list() {
    gchar** strv = g_settings_get_strv(media_, "custom-keybindings");
    std::vector<std::string> out;
    for (gchar** p = strv; *p; ++p) out.emplace_back(*p);
    g_strfreev(strv);
    return out;
  }
  std::map<std::string, std::string> entry(const std::string& path) {
    GSettings* s = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                            path.c_str());
    std::map<std::string, std::string> out;
    for (const char* key : {"name", "command", "binding"}) {
      gchar* v = g_settings_get_string(s, key);
      out[key] = v;
      g_free(v);
    }
    g_object_unref(s);
    return out;
  }
  void user_entry(const std::string& path, const char* name, const char* command, const char* binding) {
    GSettings* s = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                            path.c_str());
    g_settings_set_string(s, "name", name);
    g_settings_set_string(s, "command", command);
    g_settings_set_string(s, "binding", binding);
    g_object_unref(s);
    auto l = list();
    l.push_back(path);
    std::vector<const gchar*> strv;
    for (auto& p : l) strv.push_back(p.c_str());
    strv.push_back(nullptr);
    g_settings_set_strv(media_, "custom-keybindings", strv.data());
  }

  GSettings* media_ = nullptr;
  const std::string user_path = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
};

TEST_F(GnomeShortcutsTest, SetsWrenfoldsEntriesBesideTheUsersOwn) {
  user_entry(user_path, "Terminal", "gnome-terminal", "<Super>t");
  GnomeShortcuts shortcuts("/opt/Wren fold/bin/wrenfold");
  shortcuts.bind("correction", "ctrl+alt+d", {});
  shortcuts.bind("voice", "ctrl+alt+v", {});
  const auto correction = GnomeShortcuts::entry_path("correction");
  const auto voice = GnomeShortcuts::entry_path("voice");
  EXPECT_EQ(list(), (std::vector<std::string>{user_path, correction, voice}));
  EXPECT_EQ(entry(correction),
            (std::map<std::string, std::string>{{"name", "Wrenfold correction"},
                                                {"command", "'/opt/Wren fold/bin/wrenfold' --run correction"},
                                                {"binding", "<Control><Alt>d"}}));
  EXPECT_EQ(entry(voice)["binding"], "<Control><Alt>v");

  // A new combination changes the entry in place.
  shortcuts.bind("correction", "shift+windows+f5", {});
  EXPECT_EQ(list(), (std::vector<std::string>{user_path, correction, voice}));
  EXPECT_EQ(entry(correction)["binding"], "<Shift><Super>F5");

  shortcuts.unbind("voice");
  shortcuts.unbind("voice");
  EXPECT_EQ(list(), (std::vector<std::string>{user_path, correction}));
  EXPECT_EQ(entry(voice)["binding"], "");
  EXPECT_EQ(entry(user_path),
            (std::map<std::string, std::string>{
                {"name", "Terminal"}, {"command", "gnome-terminal"}, {"binding", "<Super>t"}}));
  // What was set is in the settings file, where GNOME reads it.
  const auto file = private_settings().home.path() / "glib-2.0" / "settings" / "keyfile";
  EXPECT_NE(test::read_file(file).find("--run correction"), std::string::npos);
}

TEST_F(GnomeShortcutsTest, NeverTakesAUsersCombination) {
  struct Case {
    const char* users;  // the user's own binding, as GNOME's settings may spell it
    const char* ours;
  } cases[] = {
      {"<Primary><Alt>d", "ctrl+alt+d"},
      {"<Alt><Control>D", "ctrl+alt+d"},
      {"<Ctrl><Alt>v", "alt+ctrl+v"},
  };
  for (auto& c : cases) {
    g_settings_reset(media_, "custom-keybindings");
    user_entry(user_path, "Mine", "my-tool", c.users);
    GnomeShortcuts shortcuts("/usr/bin/wrenfold");
    try {
      shortcuts.bind("correction", c.ours, {});
      ADD_FAILURE() << c.users << " taken by " << c.ours;
    } catch (const KeyboardError& e) {
      EXPECT_NE(std::string(e.what()).find("\"Mine\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(list(), (std::vector<std::string>{user_path})) << c.users;
    EXPECT_EQ(entry(user_path)["binding"], c.users);
  }
  // Other keys of the user's are no obstacle.
  GnomeShortcuts shortcuts("/usr/bin/wrenfold");
  EXPECT_NO_THROW(shortcuts.bind("correction", "ctrl+alt+shift+d", {}));
}

// ---------------------------------------------------------------- the pieces a GNOME session gets

// What the Wayland layer puts together on GNOME from the portal, as GNOME 43 and a newer GNOME answer
// (mutter offers no protocol of its own for any of it; no Wayland display is reached here).
TEST(GnomePieces, FromWhatThePortalOffers) {
  if (!GnomeShortcuts::available()) GTEST_SKIP() << "GNOME's settings schemas are not installed";
  test::ScopedEnv no_display("WAYLAND_DISPLAY", "wf-no-such-display");
  for (const char* as : {"gnome43", "gnome-newer"}) {
    SCOPED_TRACE(as);
    const bool newer = std::string(as) == "gnome-newer";
    FakeDesktop desktop(as);
    ASSERT_TRUE(desktop.ready());
    test::TempDir data;
    auto pieces = wayland_pieces(Desktop::gnome, "/usr/bin/wrenfold", data.path());
    ASSERT_TRUE(pieces.keys);
    ASSERT_TRUE(pieces.hotkeys);
    ASSERT_TRUE(pieces.clipboard);

    // Keys through the remote desktop session, which was started in the background.
    pieces.keys->send("ctrl+v");
    EXPECT_EQ(keys_sent(desktop), (std::vector<std::string>{"29 down", "47 down", "47 up", "29 up"}));
    EXPECT_EQ(std::filesystem::exists(data.path() / REMOTE_DESKTOP_TOKEN_FILE), newer);

    // Hotkeys: the portal's global shortcuts where there are some, GNOME's custom shortcuts else.
    pieces.hotkeys->bind("correction", "ctrl+alt+d", [] {});
    GSettings* entry =
        g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                 GnomeShortcuts::entry_path("correction").c_str());
    gchar* command = g_settings_get_string(entry, "command");
    EXPECT_EQ(std::string(command), newer ? "" : "'/usr/bin/wrenfold' --run correction");
    g_free(command);
    pieces.hotkeys->unbind("correction");
    g_object_unref(entry);
    EXPECT_EQ(desktop.calls_named("GlobalShortcuts.BindShortcuts").size(), newer ? 1u : 0u);

    // The clipboard: the portal's where it has one; GNOME 43 has none, and says so.
    if (newer) {
      desktop.other_copies({{"text/plain;charset=utf-8", "copied elsewhere"}});
      EXPECT_TRUE(wait_until_text(*pieces.clipboard, "copied elsewhere"));
    } else {
      try {
        pieces.clipboard->read_text();
        ADD_FAILURE() << "a clipboard on GNOME 43";
      } catch (const ClipboardError& e) {
        EXPECT_NE(std::string(e.what()).find("lets no background program use the clipboard"),
                  std::string::npos)
            << e.what();
      }
    }
    // What the user is told: what the desktop asks and whether it remembers.
    std::string notes;
    for (auto& n : pieces.notes) notes += n + "\n";
    EXPECT_NE(notes.find(newer ? "remembers your answer" : "asks at every start"), std::string::npos)
        << notes;
    EXPECT_NE(notes.find(newer ? "keyboard shortcut settings" : "Custom Shortcuts"), std::string::npos)
        << notes;
  }
}

}  // namespace
}  // namespace wf::platform::linux_os::wayland
