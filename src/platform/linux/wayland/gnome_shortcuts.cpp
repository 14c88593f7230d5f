// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/gnome_shortcuts.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/keyboard.h"
#include "support/hotkey_notation.h"

namespace wf::platform::linux_os::wayland {

namespace {

// Keeps one GNOME custom shortcut per command in GSettings, each under a fixed path. bind turns
// the combination into an accelerator, compares it with the other custom shortcuts, fills in the
// entry and then lists its path; unbind takes the path off the list and clears the entry. The
// object holds just the program's path: the bindings themselves live in the settings and outlast
// the process. Both check available first, because GLib aborts the process when a schema is
// missing.
constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kBase = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

std::string text_of(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

std::vector<std::string> entries(GSettings* media_keys) {
  // GLib hands over a null-terminated copy, which g_strfreev frees together with its strings.
  gchar** list = g_settings_get_strv(media_keys, "custom-keybindings");
  std::vector<std::string> out;
  for (gchar** p = list; p && *p; ++p) out.emplace_back(*p);
  g_strfreev(list);
  return out;
}

void set_entries(GSettings* media_keys, const std::vector<std::string>& list) {
  std::vector<const gchar*> strv;
  // The pointers borrow from list, which outlives the call; the null added after them marks the
  // end for GLib.
  for (auto& s : list) strv.push_back(s.c_str());
  strv.push_back(nullptr);
  g_settings_set_strv(media_keys, "custom-keybindings", strv.data());
}

// Two accelerators for the same keys, whatever their spelling ("<Primary>", "<Ctrl>", letter case).
bool same_keys(const std::string& a, const std::string& b) {
  std::string x = a, y = b;
  for (auto* s : {&x, &y}) {
    for (auto& c : *s) c = static_cast<char>(g_ascii_tolower(c));
    for (const char* alias : {"<primary>", "<ctrl>"}) {
      // Ends because "<control>" contains neither alias. With both spellings replaced,
      // "<Primary><Alt>d" and "<Alt><Ctrl>D" become "<control><alt>d" and "<alt><control>d", which
      // the sort below makes equal.
      for (auto at = s->find(alias); at != std::string::npos; at = s->find(alias))
        s->replace(at, std::string(alias).size(), "<control>");
    }
    // The modifiers in one order.
    std::vector<std::string> parts;
    std::string key;
    for (std::size_t i = 0; i < s->size();) {
      if ((*s)[i] == '<') {
        auto end = s->find('>', i);
        if (end == std::string::npos) break;
        parts.push_back(s->substr(i, end - i + 1));
        i = end + 1;
      } else {
        // What follows the last modifier is the key, kept out of the sort so that it stays at the
        // end.
        key = s->substr(i);
        break;
      }
    }
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (auto& p : parts) joined += p;
    *s = joined + key;
  }
  // An empty binding, as in a shortcut with no keys set, matches nothing, so it does not block a
  // bind.
  return !x.empty() && x == y;
}

}  // namespace

std::string gnome_accelerator(const std::string& combination) {
  const auto parsed = support::hotkey_notation::parse(combination);
  // Modifiers keep the order of the parsed combination, which is harmless to the conflict check
  // because same_keys sorts them. Whatever is not ctrl, alt or shift becomes "<Super>".
  std::string out;
  for (auto m : parsed.modifiers)
    out += m == support::hotkey_notation::ctrl    ? "<Control>"
           : m == support::hotkey_notation::alt   ? "<Alt>"
           : m == support::hotkey_notation::shift ? "<Shift>"
                                                  : "<Super>";
  return out + support::hotkey_notation::keysym_name(parsed.key);
}

bool GnomeShortcuts::available() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* media = g_settings_schema_source_lookup(source, kMediaKeys, TRUE);
  GSettingsSchema* custom = g_settings_schema_source_lookup(source, kCustom, TRUE);
  // The key is checked as well as the schemas, since GSettings also aborts on reading a key its
  // schema lacks.
  const bool ok = media && custom && g_settings_schema_has_key(media, "custom-keybindings");
  if (media) g_settings_schema_unref(media);
  if (custom) g_settings_schema_unref(custom);
  return ok;
}

GnomeShortcuts::GnomeShortcuts(std::string program) : program_(std::move(program)) {}

std::string GnomeShortcuts::entry_path(const std::string& command) {
  // GSettings requires a path to end in a slash. The command "voice" gives the last part
  // "wrenfold-voice/", the same each time, which is how unbind finds what bind wrote.
  return std::string(kBase) + "wrenfold-" + command + "/";
}

void GnomeShortcuts::bind(const std::string& command, const std::string& combination, std::function<void()>) {
  // Translated before any setting is touched, so a combination that cannot be read changes
  // nothing.
  const std::string accelerator = gnome_accelerator(combination);
  if (!available())
    throw KeyboardError(
        "GNOME's keyboard shortcut settings are not installed, so Wrenfold cannot set up its "
        "hotkeys here.");
  Settings media(g_settings_new(kMediaKeys));
  const std::string mine = entry_path(command);
  auto list = entries(media.get());
  for (auto& path : list) {
    // Without this, binding a command again to the keys it already has would conflict with itself.
    if (path == mine) continue;
    Settings other(g_settings_new_with_path(kCustom, path.c_str()));
    if (same_keys(text_of(other.get(), "binding"), accelerator)) {
      const std::string name = text_of(other.get(), "name");
      throw KeyboardError("Your own keyboard shortcut \"" + name + "\" already uses " + combination +
                          ", so Wrenfold left it as it is. Choose other keys for Wrenfold in its settings.");
    }
  }
  Settings entry(g_settings_new_with_path(kCustom, mine.c_str()));
  // The command is a shell-style line, so a program path with a space must stay one word: /opt/my
  // apps/wrenfold becomes '/opt/my apps/wrenfold' --run voice.
  gchar* quoted = g_shell_quote(program_.c_str());
  const std::string line = std::string(quoted) + " --run " + command;
  g_free(quoted);
  g_settings_set_string(entry.get(), "name", ("Wrenfold " + command).c_str());
  g_settings_set_string(entry.get(), "command", line.c_str());
  g_settings_set_string(entry.get(), "binding", accelerator.c_str());
  // The path is listed after the entry is filled in, so a new entry is not announced half written.
  // A second bind of the command finds the path there and just overwrites the values.
  if (std::find(list.begin(), list.end(), mine) == list.end()) {
    list.push_back(mine);
    set_entries(media.get(), list);
  }
  // GSettings writes in the background; this waits for the writes, which a process that exits soon
  // could otherwise lose.
  g_settings_sync();
}

void GnomeShortcuts::unbind(const std::string& command) {
  if (!available()) return;
  Settings media(g_settings_new(kMediaKeys));
  const std::string mine = entry_path(command);
  auto list = entries(media.get());
  auto it = std::find(list.begin(), list.end(), mine);
  if (it == list.end()) return;
  list.erase(it);
  set_entries(media.get(), list);
  Settings entry(g_settings_new_with_path(kCustom, mine.c_str()));
  // Taking the path off the list leaves the stored values behind, so each is reset to its default.
  for (const char* key : {"name", "command", "binding"}) g_settings_reset(entry.get(), key);
  g_settings_sync();
}

}  // namespace wf::platform::linux_os::wayland
