// SPDX-License-Identifier: GPL-3.0-or-later
// A desktop portal for the tests, on the session bus it is given: it owns
// org.freedesktop.portal.Desktop and answers remote desktop, clipboard and global shortcuts calls
// the way a GNOME desktop would, recording every call it gets. It plays two desktops:
//   gnome43      remote desktop version 1 (no lasting permission), no clipboard, no global shortcuts
//   gnome-newer  remote desktop version 2 with restore tokens, the clipboard, global shortcuts
// A control object (/org/wrenfold/test, interface org.wrenfold.test.FakePortal) lets the test play
// the user and the other programs: copy something in another program, paste in another program,
// press a shortcut, refuse the dialog, assign no keys.
//
// RefuseNext may be called several times: the user refuses that many dialogs in a row.
//
//   wf-fake-portal gnome43|gnome-newer
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a scripted portal on one GLib main loop: on_bus exports interfaces declared in kXml, and
// GDBus then sends their calls to method_call and their property reads to get_property.
// CreateSession comes first, since calls such as SelectDevices and Start look the Session up by
// its handle; Start then settles whether it may use the clipboard. The clipboard belongs either to
// a session or to the pretend other program, which g_owner_session and g_other keep track of.
// Helper threads only move bytes through pipes.
const char* kXml = R"xml(<node>
<interface name="org.freedesktop.portal.RemoteDesktop">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.Clipboard">
  <method name="RequestClipboard"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
  <method name="SetSelection"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
  <method name="SelectionWrite"><arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="h" direction="out"/></method>
  <method name="SelectionWriteDone"><arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
  <method name="SelectionRead"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
  <signal name="SelectionOwnerChanged"><arg type="o"/><arg type="a{sv}"/></signal>
  <signal name="SelectionTransfer"><arg type="o"/><arg type="s"/><arg type="u"/></signal>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.wrenfold.test.FakePortal">
  <method name="Calls"><arg type="a(ss)" direction="out"/></method>
  <method name="RefuseNext"/>
  <method name="AssignKeys"><arg type="b" direction="in"/></method>
  <method name="OtherCopies"><arg type="a(say)" direction="in"/></method>
  <method name="OtherPastes"><arg type="s" direction="in"/><arg type="ay" direction="out"/></method>
  <method name="Press"><arg type="s" direction="in"/></method>
</interface>
<interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
<interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
</node>)xml";

// Must equal the object path used in on_bus, or clients watching that object miss the signals.
const char* kPortalPathForSignals() {
  return "/org/freedesktop/portal/desktop";
}

// One portal session, kept in g_sessions under its object path. clipboard_requested is only the
// wish from RequestClipboard; clipboard is the grant Start makes of it, and the selection calls go
// by the grant.
struct Session {
  std::string sender;
  // The id from GDBus, needed to unregister the session's object on Close.
  guint registration = 0;
  bool started = false;
  bool clipboard_requested = false;
  bool clipboard = false;
  bool shortcuts = false;
  std::string restore_token;       // the token the client brought
  std::vector<std::string> bound;  // shortcut ids
};

// One paste in flight, from OtherPastes through SelectionWrite to SelectionWriteDone, found by its
// serial. The reader thread fills bytes through a reference to the map element, which std::map
// leaves in place when others are added; the main loop reads bytes only after the join.
struct Transfer {
  GDBusMethodInvocation* paste = nullptr;  // the test's OtherPastes, answered when the write is done
  int read_end = -1;
  std::string bytes;
  std::thread reader;
};

// Declared ahead because kVtable needs it, while its own body uses kVtable to register session
// objects.
void method_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer);
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                       const gchar* property, GError**, gpointer);
// The null entry is the property setter, as kXml declares its properties read-only. All objects
// share this table, so the handlers go by path and interface.
const GDBusInterfaceVTable kVtable = {method_call, get_property, nullptr, {}};

bool g_newer = false;
GDBusConnection* g_bus = nullptr;
GDBusNodeInfo* g_info = nullptr;
// Name and printed arguments in order of arrival; Start adds entries named dialog.
std::vector<std::pair<std::string, std::string>> g_calls;
std::map<std::string, Session> g_sessions;  // by handle
// Tokens issued by Start and not used yet; each restores one session.
std::set<std::string> g_valid_tokens;
unsigned g_token_counter = 0;
int g_refuse_next = 0;  // how many of the next dialogs the user refuses
bool g_assign = true;
std::map<std::string, std::string> g_other;  // the other program's clipboard: type -> bytes
std::string g_owner_session;                 // "" when the other program owns the clipboard
std::map<guint32, Transfer> g_transfers;
guint32 g_serial = 0;

std::string escape_path(const char* sender) {
  std::string s = sender + 1;
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
}

// The lookup borrows the string from options, and returning std::string copies it, so the result
// outlives the variant. A missing key or a value of another type gives the fallback.
std::string token_of(GVariant* options, const char* key, const char* fallback) {
  const gchar* token = nullptr;
  if (g_variant_lookup(options, key, "&s", &token)) return token;
  return fallback;
}

void emit_response(const std::string& sender, const std::string& path, guint32 code, GVariant* results) {
  g_dbus_connection_emit_signal(g_bus, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
}

// Answers the method with a request path and sends the Response once the reply has gone.
void answer_request(GDBusMethodInvocation* inv, const char* sender, GVariant* options, guint32 code,
                    GVariant* results) {
  // Sender :1.42 with handle_token abc gives a path ending in request/1_42/abc.
  const std::string path = "/org/freedesktop/portal/desktop/request/" + escape_path(sender) + "/" +
                           token_of(options, "handle_token", "t");
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
  // Carries what the idle callback needs after this call returns: copies of the strings and a real
  // reference to results, which arrives floating.
  struct Later {
    std::string sender, path;
    guint32 code;
    GVariant* results;
  };
  auto* later = new Later{sender, path, code, g_variant_ref_sink(results)};
  // The callback runs on a later turn of the main loop, so the reply with the path is queued
  // before the Response. The other way round, a client that learns the path from the reply could
  // miss the signal.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* l = static_cast<Later*>(p);
        emit_response(l->sender, l->path, l->code, l->results);
        g_variant_unref(l->results);
        delete l;
        return G_SOURCE_REMOVE;
      },
      later);
}

// An empty array has no child to take its type from, so the type is given. The result is floating,
// and the call it is passed to takes it over.
GVariant* empty_vardict() {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

// Builds the dictionary for SelectionOwnerChanged. It is returned floating and used up by one
// emission, so each signal needs a new one.
GVariant* owner_changed_options(const std::vector<std::string>& types, bool is_owner) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
  for (auto& t : types) g_variant_builder_add(&list, "s", t.c_str());
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "mime_types", g_variant_builder_end(&list));
  g_variant_builder_add(&b, "{sv}", "session_is_owner", g_variant_new_boolean(is_owner));
  return g_variant_builder_end(&b);
}

// Finds the session named by the first argument. On failure it has already answered inv with an
// error, so the caller must return without answering again. The pointer stays good until Close
// erases the entry.
Session* session_of(GVariant* params, GDBusMethodInvocation* inv) {
  const gchar* handle = nullptr;
  g_variant_get_child(params, 0, "&o", &handle);
  auto it = g_sessions.find(handle);
  if (it == g_sessions.end()) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound",
                                               "No such session");
    return nullptr;
  }
  return &it->second;
}

// Handles the calls of every registered object as a chain of branches. GDBus checks the arguments
// against kXml first, so the branches unpack them without checking types. Each invocation is to be
// answered exactly once: at once in nearly every branch, but OtherPastes may park it in a
// Transfer.
void method_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const std::string iface = interface;
  // Recorded before the call is judged, so failed calls show as well. Start on
  // org.freedesktop.portal.RemoteDesktop is listed as RemoteDesktop.Start; calls to the control
  // object are left out.
  gchar* printed = g_variant_print(params, TRUE);
  if (iface != "org.wrenfold.test.FakePortal")
    g_calls.emplace_back(iface.substr(iface.rfind('.') + 1) + "." + method, printed);
  g_free(printed);
  const std::string m = method;

  if (iface == "org.freedesktop.portal.Session") {
    // Close has no arguments, so the object path itself names the session. The registration id is
    // used before the erase destroys it.
    if (auto it = g_sessions.find(path); it != g_sessions.end()) {
      g_dbus_connection_unregister_object(g_bus, it->second.registration);
      g_sessions.erase(it);
    }
    // With no owning session, OtherPastes looks in g_other again, which SetSelection left empty.
    if (g_owner_session == path) g_owner_session.clear();
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (iface == "org.freedesktop.portal.Request") {
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  // Both RemoteDesktop and GlobalShortcuts have this method, and one branch serves them.
  if (m == "CreateSession") {
    GVariant* options = g_variant_get_child_value(params, 0);
    const std::string handle = "/org/freedesktop/portal/desktop/session/" + escape_path(sender) + "/" +
                               token_of(options, "session_handle_token", "s");
    Session s;
    s.sender = sender;
    s.shortcuts = iface == "org.freedesktop.portal.GlobalShortcuts";
    // Makes the handle a real object, so the client can call Close on it; done before the Response
    // tells the client the handle.
    s.registration = g_dbus_connection_register_object(
        g_bus, handle.c_str(), g_dbus_node_info_lookup_interface(g_info, "org.freedesktop.portal.Session"),
        &kVtable, nullptr, nullptr, nullptr);
    g_sessions[handle] = s;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(handle.c_str()));
    answer_request(inv, sender, options, 0, g_variant_builder_end(&b));
    g_variant_unref(options);
    return;
  }
  if (m == "SelectDevices") {
    Session* s = session_of(params, inv);
    if (!s) return;
    GVariant* options = g_variant_get_child_value(params, 1);
    // Only stored here; Start decides whether the token is still good, and takes an empty one as
    // none.
    s->restore_token = token_of(options, "restore_token", "");
    answer_request(inv, sender, options, 0, empty_vardict());
    g_variant_unref(options);
    return;
  }
  if (m == "RequestClipboard") {
    Session* s = session_of(params, inv);
    if (!s) return;
    // Start settles the clipboard grant, so a later request would have no effect.
    if (s->started) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed",
                                                 "Session already started");
      return;
    }
    s->clipboard_requested = true;
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (m == "Start") {
    Session* s = session_of(params, inv);
    if (!s) return;
    GVariant* options = g_variant_get_child_value(params, 2);
    // The dialog would show unless a token of an earlier grant came along.
    const bool restored = g_newer && !s->restore_token.empty() && g_valid_tokens.erase(s->restore_token) == 1;
    // The erase above both checks the token and uses it up. A client bringing grant-1 is restored
    // once and receives a new token; bringing grant-1 again shows the dialog.
    g_calls.emplace_back("dialog", restored ? "restored" : "shown");
    // A restored session shows no dialog, so a pending refusal waits for the next one. A refused
    // session isn't marked started.
    if (g_refuse_next > 0 && !restored) {
      --g_refuse_next;
      answer_request(inv, sender, options, 1, empty_vardict());
      g_variant_unref(options);
      return;
    }
    s->started = true;
    s->clipboard = g_newer && s->clipboard_requested;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "devices", g_variant_new_uint32(1));
    if (g_newer) {
      g_variant_builder_add(&b, "{sv}", "clipboard_enabled", g_variant_new_boolean(s->clipboard));
      // Every successful start issues a new token, so a client has to keep the latest.
      const std::string token = "grant-" + std::to_string(++g_token_counter);
      g_valid_tokens.insert(token);
      g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
    }
    answer_request(inv, sender, options, 0, g_variant_builder_end(&b));
    g_variant_unref(options);
    return;
  }
  if (m == "NotifyKeyboardKeycode") {
    Session* s = session_of(params, inv);
    if (!s) return;
    // The key goes nowhere once accepted; a test sees it through the record made at the top.
    if (!s->started) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed",
                                                 "Session not started");
      return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (m == "SetSelection") {
    Session* s = session_of(params, inv);
    if (!s) return;
    if (!s->clipboard) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotAllowed",
                                                 "No clipboard");
      return;
    }
    GVariant* options = g_variant_get_child_value(params, 1);
    std::vector<std::string> types;
    // The array is allocated but its strings are borrowed from options, so only the array is
    // freed, and the strings are copied before options is released.
    const gchar** strv = nullptr;
    if (g_variant_lookup(options, "mime_types", "^a&s", &strv)) {
      for (auto p = strv; *p; ++p) types.emplace_back(*p);
      g_free(strv);
    }
    g_variant_unref(options);
    const gchar* handle = nullptr;
    g_variant_get_child(params, 0, "&o", &handle);
    // From here OtherPastes asks this client for the data, and the other program's content is
    // dropped.
    g_owner_session = handle;
    g_other.clear();
    g_dbus_method_invocation_return_value(inv, nullptr);
    // The new owner is told of its own change; session_is_owner lets it tell this from a copy made
    // elsewhere.
    g_dbus_connection_emit_signal(g_bus, s->sender.c_str(), kPortalPathForSignals(),
                                  "org.freedesktop.portal.Clipboard", "SelectionOwnerChanged",
                                  g_variant_new("(o@a{sv})", handle, owner_changed_options(types, true)),
                                  nullptr);
    return;
  }
  if (m == "SelectionRead") {
    Session* s = session_of(params, inv);
    if (!s) return;
    const gchar* type = nullptr;
    g_variant_get_child(params, 1, "&s", &type);
    auto it = g_other.find(type);
    // Three cases fail alike: no clipboard grant, a clipboard owned by a session (even the
    // caller's), and a type the other program didn't offer.
    if (!s->clipboard || !g_owner_session.empty() || it == g_other.end()) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed",
                                                 "Nothing of that type");
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed", "pipe");
      return;
    }
    // A pipe holds a limited amount, so writing a large copy here would block the main loop before
    // the reply could hand over the read end. The thread has its own copy of the bytes, which a
    // later OtherCopies can't change.
    std::thread([fd = fds[1], bytes = it->second] {
      // write may take only a part, so the loop goes on from where it stopped; the close after it
      // gives the reader its end of file.
      for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      close(fd);
    }).detach();
    // The list takes over the descriptor and closes it when freed. The 0 in the reply is an index
    // into the list, not a descriptor.
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[0], 1);
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
    return;
  }
  if (m == "SelectionWrite") {
    guint32 serial = 0;
    g_variant_get_child(params, 1, "u", &serial);
    auto it = g_transfers.find(serial);
    int fds[2];
    // The serial is tested first, so an unknown one creates no pipe.
    if (it == g_transfers.end() || pipe(fds) != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed",
                                                 "No such transfer");
      return;
    }
    Transfer& t = it->second;
    // Reads while the client writes; a paste larger than the pipe's buffer would otherwise stall
    // the client. The loop ends when every copy of the write end is closed.
    t.reader = std::thread([&t, fd = fds[0]] {
      char buffer[65536];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        t.bytes.append(buffer, static_cast<std::size_t>(n));
      close(fd);
    });
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
    return;
  }
  if (m == "SelectionWriteDone") {
    guint32 serial = 0;
    gboolean ok = FALSE;
    g_variant_get(params, "(&oub)", nullptr, &serial, &ok);
    // This answers the client; the test's own call, open since OtherPastes, is answered below.
    g_dbus_method_invocation_return_value(inv, nullptr);
    auto it = g_transfers.find(serial);
    if (it == g_transfers.end()) return;
    Transfer& t = it->second;
    // Waits for the end of the pipe, so bytes is complete and no longer shared. The client has to
    // close its descriptor for this to return. A client that reports failure without
    // SelectionWrite has no thread to join.
    if (t.reader.joinable()) t.reader.join();
    if (ok)
      g_dbus_method_invocation_return_value(
          t.paste, g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, t.bytes.data(),
                                                                    t.bytes.size(), 1)));
    else
      g_dbus_method_invocation_return_dbus_error(t.paste, "org.wrenfold.test.Error",
                                                 "The owner failed the transfer");
    // The reply holds its own copy of the bytes. The thread must be joined by now, since
    // destroying a joinable std::thread ends the process.
    g_transfers.erase(it);
    return;
  }
  if (m == "BindShortcuts") {
    Session* s = session_of(params, inv);
    if (!s) return;
    GVariant* options = g_variant_get_child_value(params, 3);
    GVariantIter* shortcuts = nullptr;
    g_variant_get_child(params, 1, "a(sa{sv})", &shortcuts);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(sa{sv})"));
    const gchar* id = nullptr;
    GVariant* details = nullptr;
    // id is borrowed from the list, but details is a new reference in each pass and is released at
    // the end of it.
    while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &details)) {
      s->bound.emplace_back(id);
      GVariantBuilder d;
      g_variant_builder_init(&d, G_VARIANT_TYPE_VARDICT);
      const gchar* description = "";
      g_variant_lookup(details, "description", "&s", &description);
      g_variant_builder_add(&d, "{sv}", "description", g_variant_new_string(description));
      const gchar* trigger = nullptr;
      // The user accepts the preferred keys in the dialog, or closes it without giving any.
      if (g_assign && g_variant_lookup(details, "preferred_trigger", "&s", &trigger)) {
        // A preferred_trigger of CTRL+K is reported as Press CTRL+K. With keys switched off by
        // AssignKeys, trigger_description is left out.
        std::string shown = std::string("Press ") + trigger;
        g_variant_builder_add(&d, "{sv}", "trigger_description", g_variant_new_string(shown.c_str()));
      }
      g_variant_builder_add(&out, "(s@a{sv})", id, g_variant_builder_end(&d));
      g_variant_unref(details);
    }
    g_variant_iter_free(shortcuts);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "shortcuts", g_variant_builder_end(&out));
    // Shares its count with Start, so a pending refusal goes to whichever dialog comes first.
    const bool refuse = g_refuse_next > 0;
    if (refuse) --g_refuse_next;
    answer_request(inv, sender, options, refuse ? 1 : 0,
                   refuse ? empty_vardict() : g_variant_builder_end(&b));
    // On refusal b was never ended, so its content must be freed here; otherwise
    // g_variant_builder_end has used it up.
    if (refuse) g_variant_builder_clear(&b);
    g_variant_unref(options);
    return;
  }
  // The test's control object.
  if (m == "Calls") {
    // Returns everything since the process began, as nothing empties the record.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
    for (auto& [name, args] : g_calls) g_variant_builder_add(&b, "(ss)", name.c_str(), args.c_str());
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ss))", g_variant_builder_end(&b)));
    return;
  }
  if (m == "RefuseNext") {
    ++g_refuse_next;
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (m == "AssignKeys") {
    gboolean assign = TRUE;
    g_variant_get(params, "(b)", &assign);
    g_assign = assign;
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (m == "OtherCopies") {
    GVariantIter* iter = nullptr;
    g_variant_get(params, "(a(say))", &iter);
    g_other.clear();
    const gchar* type = nullptr;
    GVariant* bytes = nullptr;
    std::vector<std::string> types;
    while (g_variant_iter_next(iter, "(&s@ay)", &type, &bytes)) {
      gsize n = 0;
      // data points into bytes, so the copy must be made before the unref.
      const void* data = g_variant_get_fixed_array(bytes, &n, 1);
      g_other[type] = std::string(static_cast<const char*>(data), n);
      types.emplace_back(type);
      g_variant_unref(bytes);
    }
    g_variant_iter_free(iter);
    // A SelectionRead that follows the signal now finds no owning session and is served from
    // g_other.
    g_owner_session.clear();
    for (auto& [handle, s] : g_sessions)
      if (s.clipboard)
        g_dbus_connection_emit_signal(
            g_bus, s.sender.c_str(), kPortalPathForSignals(), "org.freedesktop.portal.Clipboard",
            "SelectionOwnerChanged",
            g_variant_new("(o@a{sv})", handle.c_str(), owner_changed_options(types, false)), nullptr);
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (m == "OtherPastes") {
    const gchar* type = nullptr;
    g_variant_get(params, "(&s)", &type);
    // Without an owning session the lookup fails, and the other program's content answers at once.
    auto it = g_sessions.find(g_owner_session);
    if (it == g_sessions.end()) {
      auto other = g_other.find(type);
      if (other == g_other.end()) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.wrenfold.test.Error", "Nothing of that type");
        return;
      }
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, other->second.data(),
                                                                other->second.size(), 1)));
      return;
    }
    // The owner is a client, so the answer must wait: inv is parked under a new serial, which the
    // client passes to SelectionWrite and SelectionWriteDone. The test's call stays open until
    // then.
    const guint32 serial = ++g_serial;
    g_transfers[serial].paste = inv;
    g_dbus_connection_emit_signal(g_bus, it->second.sender.c_str(), kPortalPathForSignals(),
                                  "org.freedesktop.portal.Clipboard", "SelectionTransfer",
                                  g_variant_new("(osu)", it->first.c_str(), type, serial), nullptr);
    return;
  }
  if (m == "Press") {
    const gchar* id = nullptr;
    g_variant_get(params, "(&s)", &id);
    // An id bound by several sessions is sent to each; an unknown one sends nothing, and the call
    // still succeeds.
    for (auto& [handle, s] : g_sessions)
      for (auto& bound : s.bound)
        if (bound == id)
          g_dbus_connection_emit_signal(
              g_bus, s.sender.c_str(), kPortalPathForSignals(), "org.freedesktop.portal.GlobalShortcuts",
              "Activated", g_variant_new("(ost@a{sv})", handle.c_str(), id, guint64(1), empty_vardict()),
              nullptr);
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

// Apart from AvailableDeviceTypes, kXml declares only version properties: 2 for remote desktop on
// gnome-newer, 1 otherwise.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                       const gchar* property, GError**, gpointer) {
  const std::string iface = interface;
  if (std::string(property) == "AvailableDeviceTypes") return g_variant_new_uint32(1);
  if (iface == "org.freedesktop.portal.RemoteDesktop") return g_variant_new_uint32(g_newer ? 2 : 1);
  return g_variant_new_uint32(1);
}

// GDBus calls this once connected but before it asks for the name, so the objects are in place
// when clients see the name appear.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  g_bus = bus;
  for (GDBusInterfaceInfo** i = g_info->interfaces; *i; ++i) {
    const std::string name = (*i)->name;
    const bool newer_only =
        name == "org.freedesktop.portal.Clipboard" || name == "org.freedesktop.portal.GlobalShortcuts";
    // On gnome43 these interfaces don't exist on the bus at all, so GDBus itself turns their calls
    // away.
    if (newer_only && !g_newer) continue;
    // Session objects aren't made here: their paths depend on the caller, so CreateSession
    // registers them one by one.
    if (name == "org.wrenfold.test.FakePortal")
      g_dbus_connection_register_object(bus, "/org/wrenfold/test", *i, &kVtable, nullptr, nullptr, nullptr);
    else if (name == "org.freedesktop.portal.Session" || name == "org.freedesktop.portal.Request")
      continue;  // registered under a subtree below
    else
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", *i, &kVtable, nullptr,
                                        nullptr, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "gnome43") != 0 && std::strcmp(argv[1], "gnome-newer") != 0)) {
    std::fprintf(stderr, "usage: wf-fake-portal gnome43|gnome-newer\n");
    return 2;
  }
  g_newer = std::strcmp(argv[1], "gnome-newer") == 0;
  // Parsed before the name is requested, because on_bus walks it, and kept for CreateSession.
  g_info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The last handler runs when the name is lost or can't be had. Nothing else ends the loop, so
  // leaving it means failure and the exit code is 1.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, nullptr,
      [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop,
      nullptr);
  g_main_loop_run(loop);
  return 1;
}
