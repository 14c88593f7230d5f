// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/sni_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>

namespace wf::platform::linux_os {
namespace {

// Puts a tray icon on the session bus as two exported objects: the item itself (icon, title,
// activation) and its menu. The constructor exports both, takes a first snapshot of the menu, then
// requests a bus name and watches for the watcher; once both are there, the item registers itself.
// From then on the host pulls properties and layouts through the static callbacks, which get the
// shared Impl as user data, and its clicks travel back through event and run_index to the run_item
// hook. Menu ids are positions in the snapshot plus one, with 0 for the root.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// The order of the two interfaces is fixed: the constructor takes interfaces[0] for the item and
// interfaces[1] for the menu. GDBus checks incoming arguments against these signatures before
// calling the handlers, which is why they unpack their parameters without testing types. A changed
// signature here needs the matching format string changed there.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

GDBusNodeInfo* node_info() {
  // Parsed once and kept for the life of the process. It is null if the XML does not parse, which
  // the constructor treats as a refusal.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

GDBusConnection* session_bus() {
  GError* error = nullptr;
  // The connection is shared within the process, so callers give back their reference and do not
  // close it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  return bus;  // a reference, or null
}

// One menu entry as the host sees it: the dbusmenu properties, in a form that compares.
struct Entry {
  bool separator = false;
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "", "checkmark" or "radio"
  int toggle_state = 0;
  // Comparing all fields is what lets refresh detect a change; a new property sent to the host
  // must become a field here or its changes go unnoticed.
  bool operator==(const Entry&) const = default;
};

// dbusmenu labels mark a mnemonic with "_"; a label's own underscores are doubled.
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    // For example, "save_as" is sent as "save__as", which the host shows with one underscore.
    if (c == '_') out += '_';
  }
  return out;
}

bool wanted(GVariant* names, const char* name) {
  // A null or empty list of names asks for all properties.
  if (!names || g_variant_n_children(names) == 0) return true;
  for (gsize i = 0; i < g_variant_n_children(names); ++i) {
    const char* n = nullptr;
    // "&s" borrows the string from the variant, so there is nothing to free.
    g_variant_get_child(names, i, "&s", &n);
    if (n && std::string(n) == name) return true;
  }
  return false;
}

GVariant* entry_properties(const Entry& e, GVariant* names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // Takes over the floating value in either case: the builder consumes a wanted one, and an
  // unwanted one is sunk and released at once so that it does not leak.
  auto add = [&](const char* key, GVariant* value) {
    if (wanted(names, key))
      g_variant_builder_add(&b, "{sv}", key, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  // A separator sends its type and nothing else; label and toggle state have no meaning on it.
  if (e.separator) {
    add("type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  add("label", g_variant_new_string(menu_label(e.label).c_str()));
  add("enabled", g_variant_new_boolean(e.enabled));
  add("visible", g_variant_new_boolean(e.visible));
  // The toggle properties are left out for plain entries, so that the host draws no check mark or
  // radio button beside them.
  if (!e.toggle_type.empty()) {
    add("toggle-type", g_variant_new_string(e.toggle_type.c_str()));
    add("toggle-state", g_variant_new_int32(e.toggle_state));
  }
  return g_variant_builder_end(&b);
}

// The icon as StatusNotifierItem pixmaps: ARGB32 in network byte order, at a few sizes.
GVariant* pixmaps(const Image& image) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  // An image without size, or whose buffer does not hold exactly four bytes per pixel, yields an
  // empty array. A 16x16 image must bring 1024 bytes; this check keeps the scaler from reading
  // past the buffer.
  if (image.width > 0 && image.height > 0 &&
      image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* source = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                  image.height, image.width * 4);
    // The pixbuf holds its own reference to the bytes, which g_bytes_new copied from the image.
    g_bytes_unref(bytes);
    for (int size : {22, 32, 64}) {
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
      if (!scaled) continue;
      // Rows may be padded, so the source is addressed by its stride and not by size * 4, while
      // the output is packed tightly (88 bytes a row at size 22).
      const int stride = gdk_pixbuf_get_rowstride(scaled);
      const guchar* px = gdk_pixbuf_read_pixels(scaled);
      std::vector<guchar> argb(static_cast<std::size_t>(size) * size * 4);
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
          const guchar* p = px + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
          guchar* q = &argb[(static_cast<std::size_t>(y) * size + x) * 4];
          // Moves alpha from last to first: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30.
          // Writing single bytes gives network order whatever the machine's endianness.
          q[0] = p[3];
          q[1] = p[0];
          q[2] = p[1];
          q[3] = p[2];
        }
      // The variant copies the bytes, so argb may go at the end of this pass.
      g_variant_builder_add(&b, "(ii@ay)", size, size,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
      g_object_unref(scaled);
    }
    g_object_unref(source);
  }
  return g_variant_builder_end(&b);
}

GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

std::atomic<int> g_item_count{0};

}  // namespace

// The D-Bus callbacks hold a raw pointer to this object as their user data, so it has to stay at
// one address until the destructor has detached them.
struct StatusNotifierItem::Impl {
  std::string id, title;
  // Borrowed, like menu below: the caller's image and menu must outlive the item because they are
  // read again on later host requests.
  const Image* image = nullptr;
  std::optional<Image> shown;  // another image than the icon's own, while one is shown
  const std::vector<MenuItem>* menu = nullptr;
  Hooks hooks;

  GDBusConnection* bus = nullptr;
  std::string name;
  // Zero means not set up; the destructor relies on this to undo just the steps that succeeded.
  guint owner_id = 0, watch_id = 0, item_reg = 0, menu_reg = 0;
  // registered_once stays true after the first accepted registration, so that later failures, such
  // as one after a watcher restart, no longer call the refused hook.
  bool name_owned = false, watcher_up = false, registered_once = false;
  GCancellable* cancellable = nullptr;

  std::vector<Entry> entries;  // what the host was last given
  // Goes up by one with each change that refresh finds. A non-empty menu therefore leaves the
  // constructor at revision 2.
  guint32 revision = 1;

  // Computes the menu afresh; true when it differs from what the host was last given.
  bool refresh() {
    // Asks the items' callbacks for their current state. One entry is made per menu item, hidden
    // ones included, because ids are derived from positions: dropping a hidden item would shift
    // the ids after it and make clicks run the wrong action.
    std::vector<Entry> now;
    std::vector<std::string> labels;
    for (const MenuItem& m : *menu) {
      Entry e;
      if (m.separator) {
        e.separator = true;
        labels.push_back("-");
      } else {
        // An item without a visible callback counts as visible.
        e.visible = !m.visible || m.visible();
        // Hidden items are not asked for a label and do not appear in the list given to
        // menu_built, so that list can be shorter than entries.
        if (e.visible) {
          e.label = m.label ? m.label() : std::string();
          labels.push_back(e.label);
        }
        e.enabled = m.enabled;
        if (m.checked) {
          e.toggle_type = m.radio ? "radio" : "checkmark";
          e.toggle_state = m.checked() ? 1 : 0;
        } else if (m.radio) {
          // A radio item without a checked callback is still drawn as one, with its state left at
          // 0.
          e.toggle_type = "radio";
        }
      }
      now.push_back(std::move(e));
    }
    // Called on each refresh, before the comparison, so the hook also hears of rebuilds that
    // changed nothing.
    if (hooks.menu_built) hooks.menu_built(std::move(labels));
    if (now == entries) return false;
    entries = std::move(now);
    ++revision;
    return true;
  }

  void layout_updated() {
    // The parent 0 names the root, telling the host that the whole menu should be fetched again.
    g_dbus_connection_emit_signal(bus, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                  g_variant_new("(ui)", revision, 0), nullptr);
  }

  // With five entries the valid ids are 1 to 5, and id 1 is entries[0]. The root's id 0 is not an
  // item, so callers deal with it separately.
  bool valid_item(int item) const { return item >= 1 && item <= static_cast<int>(entries.size()); }

  // Builds the reply tree from the snapshot, so callers refresh first if they want current state.
  // The result is floating and is consumed by the reply it is put into.
  GVariant* layout(int parent, int depth, GVariant* names) {
    // An entry is a leaf and gets an empty child list. A parent that is not an entry gets the
    // root.
    if (valid_item(parent)) {
      return g_variant_new("(i@a{sv}@av)", parent, entry_properties(entries[parent - 1], names),
                           g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
    }
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    if (wanted(names, "children-display"))
      g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // The menu is one level deep, so a depth of -1 (no limit) gives the same children as 1; a
    // depth of 0 leaves them out.
    if (depth != 0) {
      for (std::size_t k = 0; k < entries.size(); ++k) {
        GVariant* child =
            g_variant_new("(i@a{sv}@av)", static_cast<int>(k + 1), entry_properties(entries[k], names),
                          g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
        g_variant_builder_add(&children, "v", child);
      }
    }
    // Passing the builders by address ends them as well, so they need no clearing.
    return g_variant_new("(ia{sv}av)", 0, &root, &children);
  }

  GVariant* properties_of(int item, GVariant* names) {
    if (valid_item(item)) return entry_properties(entries[item - 1], names);
    // An id that is neither an entry nor the root gives an empty dictionary, which GetProperty
    // then turns into an error.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (item == 0 && wanted(names, "children-display"))
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }

  void run_index(std::size_t index) {
    // The action is merely tested for presence here; running it is left to the hook, which
    // receives the position in the menu.
    if (index < menu->size() && (*menu)[index].action && hooks.run_item) hooks.run_item(index);
  }

  // A "clicked" event on an item the host showed as enabled runs it.
  bool event(int item, const char* event_id) {
    // False means an unknown id and nothing else. A known item returns true even when the event is
    // ignored, as for a disabled entry or an event other than "clicked".
    if (!valid_item(item)) return false;
    // The check uses the snapshot and not the items' current state, so a click is judged by what
    // the host was given.
    const Entry& e = entries[item - 1];
    if (std::string(event_id) == "clicked" && !e.separator && e.enabled && e.visible)
      run_index(static_cast<std::size_t>(item - 1));
    return true;
  }

  void activate_default() {
    // The first item marked as default wins and later ones are ignored; without one, activation
    // does nothing.
    for (std::size_t i = 0; i < menu->size(); ++i)
      if ((*menu)[i].is_default) {
        run_index(i);
        return;
      }
  }

  void register_with_watcher() {
    // The name and the watcher can turn up in either order. Both callbacks come here, and
    // whichever is second passes this test and sends the registration.
    if (!name_owned || !watcher_up) return;
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           cancellable, &Impl::on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
      static_cast<Impl*>(self)->registered_once = true;
      return;
    }
    // A cancelled call means that the destructor has run and self may be gone, so self must not be
    // touched before this check.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;
    auto* impl = static_cast<Impl*>(self);
    // A failure is reported as a refusal as long as no registration has succeeded yet.
    if (!impl->registered_once && impl->hooks.refused) impl->hooks.refused();
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->name_owned = true;
    impl->register_with_watcher();
  }

  static void on_name_lost(GDBusConnection*, const gchar*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // GIO also calls this when the name could not be had in the first place. That case is told
    // apart by name_owned never having been set, and it counts as a refusal; losing a name once
    // held just stops further registrations.
    const bool had = impl->name_owned;
    impl->name_owned = false;
    if (!had && !impl->registered_once && impl->hooks.refused) impl->hooks.refused();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Also runs when a watcher comes back after a restart, which registers the item anew with it.
    impl->watcher_up = true;
    impl->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<Impl*>(self)->watcher_up = false;
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Copied because the method name belongs to the invocation, which the reply releases before
    // the comparisons further down.
    const std::string m = method;
    gint32 x = 0, y = 0;
    // The coordinates are read now, while params is still alive.
    if (m == "ContextMenu") g_variant_get(params, "(ii)", &x, &y);
    // The answer first (it releases the call and its arguments), so the host never waits on what
    // the call starts.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") impl->activate_default();
    if (m == "ContextMenu" && impl->hooks.context_menu) impl->hooks.context_menu(x, y);
    // SecondaryActivate and Scroll have nothing to do.
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError** error, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(impl->id.c_str());
    if (p == "Title") return g_variant_new_string(impl->title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // The temporary image set by set_image takes precedence over the icon's own. The pixmaps are
    // built afresh on each request, so a change needs no cache to be dropped.
    if (p == "IconPixmap") return pixmaps(impl->shown ? *impl->shown : *impl->image);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), impl->title.c_str(), "");
    // The item has an action of its own on Activate, the default menu entry, so it is not declared
    // as a mere menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // GDBus requires an error to be set whenever a property getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // Each branch answers the invocation exactly once and returns, since answering gives up
  // ownership of it. Names and strings unpacked with "&s" point into params and are valid only
  // until then.
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      // Refreshing first makes the layout and the revision in the reply belong together. No
      // LayoutUpdated signal is needed, because the reply itself carries the new menu.
      impl->refresh();
      GVariant* layout = impl->layout(parent, depth, names);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", impl->revision, layout));
      return;
    }
    if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      // Refreshes just when there is no snapshot yet. Otherwise the host asks about ids from a
      // layout it already has, and the answers should match that layout.
      if (impl->entries.empty()) impl->refresh();
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gsize n = 0;
      // The array is borrowed from ids, so ids is released only after the loop. Ids that are
      // neither the root nor an entry are skipped without an error.
      const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      for (gsize k = 0; k < n; ++k)
        if (list[k] == 0 || impl->valid_item(list[k]))
          g_variant_builder_add(&b, "(i@a{sv})", list[k], impl->properties_of(list[k], names));
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
      return;
    }
    if (m == "GetProperty") {
      gint32 item = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &item, &name);
      if (impl->entries.empty()) impl->refresh();
      // Null names collect all properties, from which the requested one is picked.
      GVariant* props = impl->properties_of(item, nullptr);
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      // The dictionary is floating and has to be sunk before it can be released. value holds its
      // own reference and survives this.
      g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s on item %d", name, item);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      // Boxing the value in the reply took a further reference, so the one from the lookup is
      // dropped here.
      g_variant_unref(value);
      return;
    }
    if (m == "Event") {
      gint32 item = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      g_variant_get(params, "(i&svu)", &item, &event_id, &data, &timestamp);
      // Handled before the reply because event_id points into params, which the reply releases.
      const bool known = impl->event(item, event_id);
      g_variant_unref(data);
      // Events on the root concern the menu as a whole, so id 0 is accepted without effect.
      if (!known && item != 0) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item %d", item);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 item = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      while (g_variant_iter_next(events, "(i&svu)", &item, &event_id, &data, &timestamp)) {
        // An unknown id is collected and does not stop the rest of the batch. With five entries,
        // events for 0, 2 and 9 handle 2 and report 9.
        if (!impl->event(item, event_id) && item != 0) g_variant_builder_add(&errors, "i", item);
        // The iterator hands out a new reference to data on each pass, while event_id is only
        // borrowed.
        g_variant_unref(data);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      return;
    }
    if (m == "AboutToShow") {
      // Rebuilding here brings labels and check marks up to date just before the menu opens. A
      // change is announced both by the signal and by the needUpdate answer.
      const bool changed = impl->refresh();
      if (changed) impl->layout_updated();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
      return;
    }
    if (m == "AboutToShowGroup") {
      const bool changed = impl->refresh();
      if (changed) impl->layout_updated();
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // The ids asked about are not looked at: there is one menu and no submenus, so a change is
      // reported against the root.
      if (changed) g_variant_builder_add(&updates, "i", 0);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError** error, gpointer) {
    // These answers are constants, which is why the user data goes unused.
    const std::string p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }
};

bool StatusNotifierItem::watcher_present() {
  // Asks the bus itself whether the watcher's name has an owner. The call blocks for up to two
  // seconds, and a missing bus, an error or a timeout all count as no watcher.
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  gboolean present = FALSE;
  g_variant_get(reply, "(b)", &present);
  g_variant_unref(reply);
  return present;
}

void StatusNotifierItem::set_image(const Image* image) {
  Impl& s = *impl_;
  // The image is copied, so the caller's may go afterwards; null brings back the image given to
  // the constructor.
  if (image)
    s.shown = *image;
  else
    s.shown.reset();
  // The signal carries no picture: it prompts the host to read IconPixmap again. Without a bus the
  // choice is stored and nothing is sent.
  if (s.bus)
    g_dbus_connection_emit_signal(s.bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr,
                                  nullptr);
}

StatusNotifierItem::StatusNotifierItem(std::string id, std::string title, const Image& image,
                                       const std::vector<MenuItem>& menu, Hooks hooks)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.id = std::move(id);
  s.title = std::move(title);
  s.image = &image;
  s.menu = &menu;
  s.hooks = std::move(hooks);
  // The process id and the counter keep names apart between processes and between items of one
  // process: the first item of process 1234 ends in "-1234-1".
  s.name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++g_item_count);
  s.bus = session_bus();
  // After a refusal the object stays valid but inert. The hook runs inside the constructor, so it
  // must not rely on the item being fully built.
  if (!s.bus || !node_info()) {
    if (s.hooks.refused) s.hooks.refused();
    return;
  }
  s.cancellable = g_cancellable_new();
  // The setter is null because the interfaces declare no writable property.
  static const GDBusInterfaceVTable item_vtable = {&Impl::on_item_call, &Impl::on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {&Impl::on_menu_call, &Impl::on_menu_property, nullptr, {}};
  GError* error = nullptr;
  s.item_reg = g_dbus_connection_register_object(s.bus, kItemPath, node_info()->interfaces[0], &item_vtable,
                                                 &s, nullptr, &error);
  // Clearing also resets the pointer to null, which the next call needs in order to report into
  // it.
  if (error) g_clear_error(&error);
  s.menu_reg = g_dbus_connection_register_object(s.bus, kMenuPath, node_info()->interfaces[1], &menu_vtable,
                                                 &s, nullptr, &error);
  if (error) g_clear_error(&error);
  // Both objects are needed. If just one was exported, the destructor withdraws it.
  if (!s.item_reg || !s.menu_reg) {
    if (s.hooks.refused) s.hooks.refused();
    return;
  }
  // Takes the first snapshot before the item can be found on the bus, and calls the menu_built
  // hook from within the constructor.
  s.refresh();
  // The name is requested after both objects are exported, so a host that sees the name also finds
  // the objects behind it. The callbacks arrive later, through the main loop.
  s.owner_id = g_bus_own_name_on_connection(s.bus, s.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                            &Impl::on_name_acquired, &Impl::on_name_lost, &s, nullptr);
  // With no flags, watching does not start a watcher; the item waits until one appears.
  s.watch_id =
      g_bus_watch_name_on_connection(s.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, &s, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
  Impl& s = *impl_;
  if (s.cancellable) {
    // Cancelling comes first, so that a registration still under way ends as cancelled and
    // on_registered leaves this object alone.
    g_cancellable_cancel(s.cancellable);
    g_object_unref(s.cancellable);
  }
  // The watch and the name go before the exported objects, in the reverse of the order in which
  // they were set up.
  if (s.watch_id) g_bus_unwatch_name(s.watch_id);
  if (s.owner_id) g_bus_unown_name(s.owner_id);
  if (s.bus) {
    if (s.item_reg) g_dbus_connection_unregister_object(s.bus, s.item_reg);
    if (s.menu_reg) g_dbus_connection_unregister_object(s.bus, s.menu_reg);
    // Sends what is still queued before this item gives up its reference to the connection.
    g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
    g_object_unref(s.bus);
  }
}

// The name is composed before the bus is contacted, so it can be read even after a refusal and
// does not prove that the item owns it.
const std::string& StatusNotifierItem::bus_name() const {
  return impl_->name;
}

}  // namespace wf::platform::linux_os
