// SPDX-License-Identifier: GPL-3.0-or-later
// A StatusNotifierWatcher of the tests' own on the session bus, served by a thread of its own: it
// takes (or refuses) the registrations of tray items, and the tests read an item and its dbusmenu
// menu through it and trigger items, as a panel would.
#pragma once
#include <gio/gio.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wf::test::desktop {

class TestWatcher {
 public:
  explicit TestWatcher(bool refuse = false);
  ~TestWatcher();
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  // Whether it owns org.kde.StatusNotifierWatcher (false when another watcher runs).
  bool owns_name() const { return owned_; }
  // The bus names of the items registered so far.
  std::vector<std::string> items();
  // How many LayoutUpdated signals of a menu arrived.
  int layout_updates() const { return layout_updates_; }

  // A method call; the reply (to unref), or nullptr with the error's message in `error`.
  GVariant* call(const std::string& service, const char* path, const char* iface, const char* method,
                 GVariant* args, std::string* error = nullptr);
  bool name_has_owner(const std::string& name);

  // The menu of an item: AboutToShow (true when the host must fetch it again), GetLayout, and a
  // "clicked" event on an entry (false, with the reason in `error`, when the item refused it).
  struct Entry {
    int id = 0;
    std::string type, label, toggle_type;
    bool visible = true, enabled = true;
    int toggle_state = -1;
  };
  bool about_to_show(const std::string& service);
  std::vector<Entry> layout(const std::string& service);
  bool click(const std::string& service, int id, std::string* error = nullptr);
  // Activate on the item, as a click on the icon.
  bool activate(const std::string& service);

 private:
  void run(std::promise<void>& ready);
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self);
  static void on_layout_updated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant*, gpointer self);

  bool refuse_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::atomic<bool> owned_{false};
  std::atomic<int> layout_updates_{0};
  std::mutex mutex_;
  std::vector<std::string> items_;
};

}  // namespace wf::test::desktop
