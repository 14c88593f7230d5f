// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/session.h"

#include <cstdlib>
#include <sstream>
#include <string_view>

namespace wf::platform::linux_os::wayland {
namespace {

// Picks the session's layer and desktop from environment strings. The choosing functions take the
// values as arguments, and thin wrappers read them with getenv, so the rules can be run on given
// strings. Null and empty count alike as unset, and that test comes before any lowering, which
// keeps a null pointer out of string_view.
bool set(const char* value) {
  return value && *value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Layer choose_layer(const char* wayland_display, const char* session_type) {
  const std::string type = set(session_type) ? lower(session_type) : "";
  if (type == "x11") return Layer::x11;
  // A session that calls itself Wayland without naming a display still has the default one.
  if (type == "wayland") return Layer::wayland;
  // Reached when the session type is unset or something else, such as "tty"; then the display name
  // alone decides.
  return set(wayland_display) ? Layer::wayland : Layer::x11;
}

Layer session_layer() {
  return choose_layer(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
}

Desktop choose_desktop(const char* swaysock, const char* current_desktop) {
  // A sway socket settles it before the list of names is looked at.
  if (set(swaysock)) return Desktop::sway;
  std::istringstream names(set(current_desktop) ? lower(current_desktop) : "");
  // The first known name wins and unknown ones are passed over: "ubuntu:GNOME" is lowered,
  // "ubuntu" matches nothing, then "gnome" decides.
  for (std::string name; std::getline(names, name, ':');) {
    if (name == "sway") return Desktop::sway;
    if (name == "kde") return Desktop::kde;
    if (name == "gnome") return Desktop::gnome;
    if (name == "hyprland" || name == "river" || name == "wayfire" || name == "labwc" || name == "hikari")
      return Desktop::wlroots;
  }
  return Desktop::other;
}

Desktop session_desktop() {
  return choose_desktop(std::getenv("SWAYSOCK"), std::getenv("XDG_CURRENT_DESKTOP"));
}

std::string desktop_name(Desktop desktop) {
  switch (desktop) {
    case Desktop::sway:
      return "sway";
    case Desktop::wlroots:
      return "this wlroots desktop";
    case Desktop::kde:
      return "KDE Plasma";
    case Desktop::gnome:
      return "GNOME";
    case Desktop::other:
      break;
  }
  return "this Wayland desktop";
}

}  // namespace wf::platform::linux_os::wayland
