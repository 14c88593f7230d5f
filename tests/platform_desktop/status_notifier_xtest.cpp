// SPDX-License-Identifier: GPL-3.0-or-later
// The tray icon as a StatusNotifierItem: a small StatusNotifierWatcher of the test's own on the
// session bus takes the registration, reads the item and its dbusmenu menu over D-Bus as a panel
// would, and triggers items. Without a watcher, or with one that refuses the item, the icon goes to
// the XEmbed tray instead (run by scripts/test.d/40-desktop, which provides the bus and trayer).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk_tray.h"
#include "platform_desktop/sni_watcher.h"
#include "platform_desktop/x_session.h"

namespace {

using namespace std::chrono_literals;
using namespace wf::test::desktop;
using wf::platform::MenuItem;
using wf::platform::TrayIcon;
using wf::platform::linux_os::GtkTray;
using wf::platform::linux_os::GtkTrayIcon;

struct ActionLog {
  std::mutex m;
  std::vector<std::string> names;
  std::set<std::thread::id> threads;
  std::function<void(TrayIcon&, const MenuItem&)> action(std::string name) {
    return [this, name](TrayIcon&, const MenuItem&) {
      std::lock_guard lock(m);
      names.push_back(name);
      threads.insert(std::this_thread::get_id());
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return names;
  }
};

class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display() || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no X display or session bus";
    start_gtk_thread();
  }

  // The tray menu's shape: a hidden default item, a label that follows a value, an item that shows
  // only sometimes, a disabled one, two radio items and a check item.
  std::vector<MenuItem> menu() {
    std::vector<MenuItem> items;
    auto add = [&](const char* label, auto&& setup) {
      MenuItem m;
      m.label = [label] { return std::string(label); };
      setup(m);
      items.push_back(std::move(m));
    };
    add("Open settings", [&](MenuItem& m) {
      m.is_default = true;
      m.visible = [] { return false; };
      m.action = log.action("default");
    });
    add("", [&](MenuItem& m) {
      m.label = [this] { return "Signed in as " + email(); };
      m.enabled = false;
      m.action = log.action("signed-in");
    });
    add("Update available", [&](MenuItem& m) {
      m.visible = [this] { return update.load(); };
      m.action = log.action("update");
    });
    items.push_back(MenuItem::make_separator());
    for (auto [label, is_auto] : {std::pair{"Auto", true}, std::pair{"Confirm", false}}) {
      add(label, [&, is_auto = is_auto](MenuItem& m) {
        m.radio = true;
        m.checked = [this, is_auto] { return mode_auto.load() == is_auto; };
        m.action = [this, is_auto, label = std::string(label)](TrayIcon& i, const MenuItem& it) {
          mode_auto = is_auto;
          log.action(label)(i, it);
        };
      });
    }
    add("Voice", [&](MenuItem& m) {
      m.checked = [this] { return voice.load(); };
      m.action = log.action("voice");
    });
    return items;
  }
  std::string email() {
    std::lock_guard lock(email_mutex);
    return current_email;
  }

  ActionLog log;
  std::atomic<bool> update{false}, mode_auto{false}, voice{true};
  std::mutex email_mutex;
  std::string current_email = "first_reader@example.com";
};

// The item's 64-pixel pixmap, ARGB in network order, as a panel reads it.
std::vector<guint8> pixmap64(TestWatcher& watcher, const std::string& service) {
  std::vector<guint8> out;
  GVariant* reply = watcher.call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  if (!reply) return out;
  GVariant* boxed = g_variant_get_child_value(reply, 0);
  GVariant* pixmaps = g_variant_get_variant(boxed);
  for (gsize k = 0; k < g_variant_n_children(pixmaps); ++k) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, k, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    if (w == 64) out.assign(data, data + n);
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return out;
}

// The listening dot and the heard check reach a panel too: the item's pixmap changes and comes back.
TEST_F(StatusNotifierTest, TheIconsStatesReachThePanel) {
  TestWatcher watcher;
  ASSERT_TRUE(watcher.owns_name()) << "another StatusNotifierWatcher runs on this bus";
  GtkTray tray;
  auto icon = std::dynamic_pointer_cast<GtkTrayIcon>(
      tray.create_icon("Wrenfold", tray.placeholder_icon(), "Wrenfold", menu()));
  ASSERT_TRUE(icon);
  icon->run_detached();
  ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); }, 10s));
  const std::string service = watcher.items().front();
  // A point inside the lower right disc of both states.
  const std::size_t at = (50 * 64 + 50) * 4;
  auto pixel = [&] {
    const auto p = pixmap64(watcher, service);
    return p.size() > at + 3 ? std::vector<guint8>(p.begin() + at, p.begin() + at + 4)
                             : std::vector<guint8>{};
  };
  const auto own = pixel();
  ASSERT_EQ(own.size(), 4u);
  icon->set_listening(true);
  EXPECT_TRUE(wait_until([&] { return pixel() == std::vector<guint8>{0xff, 0xe5, 0x39, 0x35}; }));
  icon->set_listening(false);
  EXPECT_TRUE(wait_until([&] { return pixel() == own; }));
  icon->show_heard();
  EXPECT_TRUE(wait_until([&] { return pixel() == std::vector<guint8>{0xff, 0x2e, 0x9e, 0x4f}; }));
  // Back by itself after a moment.
  EXPECT_TRUE(wait_until([&] { return pixel() == own; }, 5s));
  icon->stop();
}

TEST_F(StatusNotifierTest, ItemRegistersAndAPanelReadsItsMenuAndTriggersItems) {
  TestWatcher watcher;
  ASSERT_TRUE(watcher.owns_name()) << "another StatusNotifierWatcher runs on this bus";
  GtkTray tray;
  auto icon = std::dynamic_pointer_cast<GtkTrayIcon>(
      tray.create_icon("Wrenfold", tray.placeholder_icon(), "Wrenfold", menu()));
  ASSERT_TRUE(icon);
  icon->run_detached();
  ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); }, 10s));
  const std::string service = watcher.items().front();
  EXPECT_EQ(service, icon->status_notifier_name());
  EXPECT_TRUE(icon->uses_status_notifier());
  EXPECT_FALSE(icon->is_embedded());

  // The item's properties, as a panel reads them.
  GVariant* all = watcher.call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(all);
  GVariant* props = g_variant_get_child_value(all, 0);
  const gchar* s = nullptr;
  gboolean b = TRUE;
  ASSERT_TRUE(g_variant_lookup(props, "Id", "&s", &s));
  EXPECT_STREQ(s, "Wrenfold");
  ASSERT_TRUE(g_variant_lookup(props, "Title", "&s", &s));
  EXPECT_STREQ(s, "Wrenfold");
  ASSERT_TRUE(g_variant_lookup(props, "Status", "&s", &s));
  EXPECT_STREQ(s, "Active");
  ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &s));
  EXPECT_STREQ(s, "/MenuBar");
  ASSERT_TRUE(g_variant_lookup(props, "ItemIsMenu", "b", &b));
  EXPECT_FALSE(b);
  GVariant* pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_TRUE(pixmaps);
  ASSERT_GE(g_variant_n_children(pixmaps), 1u);
  std::map<int, std::vector<guint8>> by_size;
  for (gsize k = 0; k < g_variant_n_children(pixmaps); ++k) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, k, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(n, static_cast<gsize>(w) * h * 4);
    by_size[w] = std::vector<guint8>(data, data + n);
    g_variant_unref(bytes);
  }
  ASSERT_TRUE(by_size.count(64));
  // ARGB in network order: the placeholder's white corner, and the blue disc in the middle.
  const auto& big = by_size[64];
  EXPECT_EQ((std::vector<guint8>(big.begin(), big.begin() + 4)),
            (std::vector<guint8>{0xff, 0xff, 0xff, 0xff}));
  const std::size_t mid = (32 * 64 + 12) * 4;
  EXPECT_EQ((std::vector<guint8>(big.begin() + mid, big.begin() + mid + 4)),
            (std::vector<guint8>{0xff, 0x5b, 0x8c, 0xff}));
  g_variant_unref(pixmaps);
  g_variant_unref(props);
  g_variant_unref(all);

  auto about_to_show = [&] { return watcher.about_to_show(service); };
  auto layout = [&] { return watcher.layout(service); };
  auto click = [&](int id, std::string* error = nullptr) { return watcher.click(service, id, error); };

  // The menu as it opens: labels with their own underscores doubled, the rules applied.
  about_to_show();
  auto shown = layout();
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_FALSE(shown[0].visible);  // the default item is hidden
  EXPECT_EQ(shown[1].label, "Signed in as first__reader@example.com");
  EXPECT_FALSE(shown[1].enabled);
  EXPECT_FALSE(shown[2].visible);
  EXPECT_EQ(shown[3].type, "separator");
  EXPECT_EQ(shown[4].toggle_type, "radio");
  EXPECT_EQ(shown[4].toggle_state, 0);
  EXPECT_EQ(shown[5].toggle_state, 1);
  EXPECT_EQ(shown[6].toggle_type, "checkmark");
  EXPECT_EQ(shown[6].toggle_state, 1);
  EXPECT_EQ(icon->last_menu_labels(), (std::vector<std::string>{"Signed in as first_reader@example.com", "-",
                                                                "Auto", "Confirm", "Voice"}));

  // Nothing changed: no update needed. Then the rules' values change while the menu is closed, and
  // the next opening shows them.
  EXPECT_FALSE(about_to_show());
  const int updates = watcher.layout_updates();
  update = true;
  voice = false;
  {
    std::lock_guard lock(email_mutex);
    current_email = "other@example.com";
  }
  EXPECT_TRUE(about_to_show());
  EXPECT_TRUE(wait_until([&] { return watcher.layout_updates() > updates; }));
  shown = layout();
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_EQ(shown[1].label, "Signed in as other@example.com");
  EXPECT_TRUE(shown[2].visible);
  EXPECT_EQ(shown[6].toggle_state, 0);

  // Clicks: the radio item runs its action, which the next opening shows checked; a disabled item
  // and the separator run nothing; an unknown item is an error.
  EXPECT_TRUE(click(shown[4].id));
  ASSERT_TRUE(wait_until([&] { return log.snapshot().size() == 1; }));
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"Auto"});
  EXPECT_TRUE(about_to_show());
  shown = layout();
  EXPECT_EQ(shown[4].toggle_state, 1);
  EXPECT_EQ(shown[5].toggle_state, 0);
  EXPECT_TRUE(click(shown[1].id));
  EXPECT_TRUE(click(shown[3].id));
  std::string error;
  EXPECT_FALSE(click(99, &error));
  EXPECT_NE(error.find("no menu item 99"), std::string::npos) << error;
  EXPECT_TRUE(click(shown[6].id));

  // Activate, a click on the icon itself, runs the default item.
  ASSERT_TRUE(watcher.activate(service));
  ASSERT_TRUE(wait_until([&] { return log.snapshot().size() == 3; }));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"Auto", "voice", "default"}));
  // All on the icon's own thread, not the caller's.
  EXPECT_EQ(log.threads.size(), 1u);
  EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u);

  // A host that shows no menu of its own asks for it with ContextMenu: the program's own menu opens
  // at the pointer, with the rules applied, and its items work.
  {
    std::lock_guard lock(email_mutex);
    current_email = "third@example.com";
  }
  sh("xdotool mousemove 600 400");
  GVariant* reply = watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                                 g_variant_new("(ii)", 600, 400));
  ASSERT_TRUE(reply);
  g_variant_unref(reply);
  ASSERT_TRUE(
      wait_until([&] { return icon->last_menu_labels().front() == "Signed in as third@example.com"; }));
  // Down skips the disabled first item: "Update available".
  sh("sleep 0.3; xdotool key Down Return");
  ASSERT_TRUE(wait_until([&] { return log.snapshot().size() == 4; }));
  EXPECT_EQ(log.snapshot().back(), "update");

  // Stopping takes the item off the bus.
  icon->stop();
  EXPECT_TRUE(wait_until([&] { return !watcher.name_has_owner(service); }));
}

TEST_F(StatusNotifierTest, WithoutAWatcherOrWhenItRefusesTheIconGoesToTheXEmbedTray) {
  for (bool with_refusing_watcher : {false, true}) {
    SCOPED_TRACE(with_refusing_watcher ? "refusing watcher" : "no watcher");
    std::unique_ptr<TestWatcher> watcher;
    if (with_refusing_watcher) {
      watcher = std::make_unique<TestWatcher>(/*refuse=*/true);
      ASSERT_TRUE(watcher->owns_name());
    }
    GtkTray tray;
    auto icon = std::dynamic_pointer_cast<GtkTrayIcon>(
        tray.create_icon("Wrenfold", tray.placeholder_icon(), "Wrenfold", menu()));
    icon->run_detached();
    EXPECT_TRUE(wait_until([&] { return icon->is_embedded(); }, 10s));
    EXPECT_FALSE(icon->uses_status_notifier());
    icon->stop();
  }
}

TEST_F(StatusNotifierTest, AWatcherThatAppearsLaterGetsTheIconAndOneThatGoesGivesItBack) {
  // As at login, when Wrenfold may start before the panel: the XEmbed tray first, then the
  // StatusNotifier host once its watcher is there, and the XEmbed icon goes.
  GtkTray tray;
  auto icon = std::dynamic_pointer_cast<GtkTrayIcon>(
      tray.create_icon("Wrenfold", tray.placeholder_icon(), "Wrenfold", menu()));
  icon->run_detached();
  ASSERT_TRUE(wait_until([&] { return icon->is_embedded(); }, 10s));
  auto watcher = std::make_unique<TestWatcher>();
  ASSERT_TRUE(watcher->owns_name());
  ASSERT_TRUE(wait_until([&] { return !watcher->items().empty(); }, 10s));
  EXPECT_TRUE(icon->uses_status_notifier());
  EXPECT_FALSE(icon->is_embedded());
  EXPECT_EQ(watcher->items().front(), icon->status_notifier_name());
  ASSERT_TRUE(watcher->activate(icon->status_notifier_name()));
  EXPECT_TRUE(wait_until([&] { return log.snapshot() == std::vector<std::string>{"default"}; }));

  // The panel goes away: the XEmbed tray shows the icon again. It comes back: the same item
  // registers again, and the XEmbed icon goes.
  watcher.reset();
  EXPECT_TRUE(wait_until([&] { return icon->is_embedded(); }, 10s));
  watcher = std::make_unique<TestWatcher>();
  ASSERT_TRUE(watcher->owns_name());
  ASSERT_TRUE(wait_until([&] { return !watcher->items().empty(); }, 10s));
  EXPECT_EQ(watcher->items().front(), icon->status_notifier_name());
  EXPECT_TRUE(wait_until([&] { return !icon->is_embedded(); }));
  icon->stop();
}

}  // namespace
