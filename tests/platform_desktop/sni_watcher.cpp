// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform_desktop/sni_watcher.h"

namespace wf::test::desktop {
namespace {

// Serves a StatusNotifierWatcher on a private session bus connection and makes the blocking calls
// a panel would make to a tray item and its menu. The constructor starts a thread that connects,
// exports the object, asks for the name and then runs a main loop; the constructor returns once
// that setup is over. Registrations and signals are handled on that thread, while the calls to
// items run on the caller's thread over the same connection. The list of items is shared between
// the two under a mutex, and the name and signal results are atomics.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

// Reads just the direct children of the root, in order; submenus are not descended into. Hidden
// entries are kept too, so an index in the result is the child's position in the menu.
std::vector<TestWatcher::Entry> read_layout(GVariant* reply) {
  std::vector<TestWatcher::Entry> out;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize k = 0; k < g_variant_n_children(children); ++k) {
    GVariant* boxed = g_variant_get_child_value(children, k);
    GVariant* child = g_variant_get_variant(boxed);
    TestWatcher::Entry s;
    g_variant_get_child(child, 0, "i", &s.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* str = nullptr;
    gboolean b = FALSE;
    // A lookup that finds no such key, or a value of another type, leaves the Entry's default,
    // such as toggle_state -1. The "&s" strings point into props, so they are copied before the
    // unref below.
    if (g_variant_lookup(props, "type", "&s", &str)) s.type = str;
    if (g_variant_lookup(props, "label", "&s", &str)) s.label = str;
    if (g_variant_lookup(props, "toggle-type", "&s", &str)) s.toggle_type = str;
    // "b" writes a gboolean, which is int-sized, so it goes through b and not straight into the
    // bool field.
    if (g_variant_lookup(props, "visible", "b", &b)) s.visible = b;
    if (g_variant_lookup(props, "enabled", "b", &b)) s.enabled = b;
    g_variant_lookup(props, "toggle-state", "i", &s.toggle_state);
    out.push_back(s);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

}  // namespace

TestWatcher::TestWatcher(bool refuse) : refuse_(refuse) {
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] { run(ready); });
  // The thread holds a reference to the local promise, and bus_, loop_ and owned_ are set there,
  // so nothing may use the object before this wait ends.
  started.wait();
}

TestWatcher::~TestWatcher() {
  g_main_loop_quit(loop_);
  // The callbacks run on this thread and use the mutex and the list, so it has to end before the
  // members are destroyed.
  thread_.join();
}

std::vector<std::string> TestWatcher::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

GVariant* TestWatcher::call(const std::string& service, const char* path, const char* iface,
                            const char* method, GVariant* args, std::string* error) {
  GError* e = nullptr;
  // Takes over the floating args, so callers don't unref them. The wait is at most 5000 ms, and a
  // timeout comes back as an error like a refusal does.
  GVariant* reply = g_dbus_connection_call_sync(bus_, service.c_str(), path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!reply) {
    if (error) *error = e->message;
    g_error_free(e);
  }
  return reply;
}

// A failed call also gives false, so false alone doesn't prove that the name is gone.
bool TestWatcher::name_has_owner(const std::string& name) {
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name.c_str()));
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  return has;
}

bool TestWatcher::about_to_show(const std::string& service) {
  GVariant* r = call(service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
  gboolean need = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &need);
    g_variant_unref(r);
  }
  return need;
}

std::vector<TestWatcher::Entry> TestWatcher::layout(const std::string& service) {
  const gchar* none[] = {nullptr};
  GVariant* r =
      call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
  std::vector<Entry> shown;
  if (r) {
    shown = read_layout(r);
    g_variant_unref(r);
  }
  return shown;
}

bool TestWatcher::click(const std::string& service, int id, std::string* error) {
  GVariant* r = call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
  if (r) g_variant_unref(r);
  // Any reply counts as success, as its content is empty; an error reply gives nullptr.
  return r != nullptr;
}

bool TestWatcher::activate(const std::string& service) {
  GVariant* r = call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                     g_variant_new("(ii)", 10, 10));
  if (r) g_variant_unref(r);
  return r != nullptr;
}

void TestWatcher::run(std::promise<void>& ready) {
  GMainContext* context = g_main_context_new();
  // GDBus delivers callbacks to the context that is the thread's default when they are registered,
  // so this comes before the object and the signal subscription.
  g_main_context_push_thread_default(context);
  loop_ = g_main_loop_new(context, FALSE);
  GError* e = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  // A connection of its own, not the process's shared one, so it can be closed at the end without
  // cutting off other users of the bus in this process.
  bus_ = address ? g_dbus_connection_new_for_address_sync(
                       address,
                       GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                       nullptr, nullptr, &e)
                 : nullptr;
  g_free(address);
  if (e) g_clear_error(&e);
  if (bus_) {
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &TestWatcher::on_call, &TestWatcher::on_property, nullptr, {}};
    // Exported before the name is requested, so a client that reacts to the name's new owner finds
    // the object already there.
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar",
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &TestWatcher::on_layout_updated,
                                       this, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      guint32 result = 0;
      g_variant_get(r, "(u)", &result);
      // With another owner present the reply is 3, and owned_ stays false.
      owned_ = result == 1;  // primary owner
      g_variant_unref(r);
    }
  }
  // Reached without a bus as well, since the constructor would otherwise wait forever; owned_ is
  // then false.
  ready.set_value();
  g_main_loop_run(loop_);
  if (bus_) {
    // Closing the connection makes the bus release the watcher's name, which is how items learn
    // that the watcher went away.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (info_) g_dbus_node_info_unref(info_);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void TestWatcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer self) {
  auto* w = static_cast<TestWatcher*>(self);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    if (w->refuse_) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                            "this watcher takes no items");
      // An invocation may be answered only once, so a refusal must not reach the empty reply at
      // the end.
      return;
    }
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    {
      std::lock_guard lock(w->mutex_);
      // An item may register with an object path instead of a bus name. For "/StatusNotifierItem"
      // sent by ":1.42", ":1.42" is stored; "org.example.Item" is stored as it is. Registering
      // twice adds two entries.
      w->items_.push_back(service && *service == '/' ? sender : service);
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TestWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer self) {
  auto* w = static_cast<TestWatcher*>(self);
  const std::string p = name;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  // Held until the return, because names points into the strings of items_ until
  // g_variant_new_strv has copied them.
  std::lock_guard lock(w->mutex_);
  std::vector<const gchar*> names;
  for (const auto& i : w->items_) names.push_back(i.c_str());
  // The explicit length is needed as the array has no terminating nullptr; with no items it gives
  // an empty array.
  return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
}

// Counts signals from any sender, so tests compare with an earlier count and not with a fixed
// number.
void TestWatcher::on_layout_updated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant*, gpointer self) {
  ++static_cast<TestWatcher*>(self)->layout_updates_;
}

}  // namespace wf::test::desktop
