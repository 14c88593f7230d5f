// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/xdg_autostart.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace wf::platform::linux_os {
namespace {

constexpr const char* kEntryName = "wrenfold.desktop";

// An unset variable and an empty one both come back as "", so callers test only for empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

fs::path home() {
  if (std::string h = env("HOME"); !h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// The system-wide autostart folders, most important first.
std::vector<fs::path> system_dirs() {
  std::string dirs = env("XDG_CONFIG_DIRS");
  if (dirs.empty()) dirs = "/etc/xdg";
  std::vector<fs::path> out;
  std::istringstream in(dirs);
  // Empty and relative items are dropped: "/etc/xdg::conf" yields only /etc/xdg/autostart.
  for (std::string d; std::getline(in, d, ':');)
    if (!d.empty() && fs::path(d).is_absolute()) out.push_back(fs::path(d) / "autostart");
  return out;
}

// What an entry file says: on (it would start), off (hidden or disabled), or no readable entry.
enum class Entry { missing, on, off };

// Only keys inside [Desktop Entry] count, and one disabling key is enough: a later Hidden=false
// does not turn the result back on. A file without that group counts as missing, so state() moves
// on to the next folder.
Entry read_entry(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return Entry::missing;
  bool in_group = false;
  bool seen_group = false;
  Entry result = Entry::on;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
      result = Entry::off;
  }
  return seen_group ? result : Entry::missing;
}

fs::path running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw AutostartError("cannot find the running program: " + ec.message());
  return exe;
}

void write_entry(const fs::path& target, const std::string& text) {
  std::error_code ec;
  // replace_file creates its temporary file beside the target, so the folder has to exist first.
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw AutostartError(ec.message() + ": '" + target.parent_path().string() + "'");
  try {
    replace_file(target, text);
  } catch (const ReplaceError& e) {
    throw AutostartError(e.what());
  }
}

}  // namespace

std::string exec_value(const std::string& program) {
  // Inside the quotes of an Exec argument ", `, $ and \ take a backslash; the value itself is a
  // string, whose own escaping then doubles every backslash. A field code starts with %.
  std::string out = "\"";
  for (char c : program) {
    // Without the cast, bytes of a UTF-8 path from 0x80 up would be negative where char is signed,
    // and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw AutostartError("the program's path holds a control character");
    switch (c) {
      case '"':
      case '`':
      case '$':
        // Two backslashes reach the file: a$b becomes a\\$b, which string unescaping reduces to
        // a\$b and unquoting to a$b.
        out += "\\\\";
        out += c;
        break;
      case '\\':
        // One backslash becomes four, since both layers double it.
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string string_value(const std::string& text) {
  // A desktop entry's string: a backslash is written doubled; control characters cannot be held.
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw AutostartError("the program's path holds a control character");
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

XdgAutostart::XdgAutostart(fs::path executable) : executable_(std::move(executable)) {}

fs::path XdgAutostart::entry_path() {
  std::string config = env("XDG_CONFIG_HOME");
  fs::path base = !config.empty() && fs::path(config).is_absolute() ? fs::path(config) : home() / ".config";
  return base / "autostart" / kEntryName;
}

Autostart::State XdgAutostart::state() {
  switch (read_entry(entry_path())) {
    case Entry::on:
      return State::on;
    case Entry::off:
      return State::off;
    case Entry::missing:
      break;
  }
  // The first folder with a readable entry decides, even when that entry is off; later folders are
  // not consulted.
  for (const auto& dir : system_dirs()) {
    switch (read_entry(dir / kEntryName)) {
      case Entry::on:
        return State::on;
      case Entry::off:
        return State::unset;  // a system entry that starts nothing chose nothing for this user
      case Entry::missing:
        continue;
    }
  }
  return State::unset;
}

void XdgAutostart::set(bool on) {
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Wrenfold\n"
      "Comment=Fixes the spelling, grammar and word order of the text you select\n";
  if (on) {
    fs::path program = executable_.empty() ? running_executable() : executable_;
    entry += "Exec=" + exec_value(program.string()) + "\n";
    // Once the program is gone (the package removed), the entry starts nothing.
    entry += "TryExec=" + string_value(program.string()) + "\n";
    entry += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  } else {
    // Kept rather than deleted: it records the choice and hides a system-wide entry.
    entry += "Exec=wrenfold\nHidden=true\nX-GNOME-Autostart-enabled=false\n";
  }
  write_entry(entry_path(), entry);
}

}  // namespace wf::platform::linux_os
