// SPDX-License-Identifier: GPL-3.0-or-later
// Hotkeys on GNOME without global shortcuts: custom keyboard shortcuts of GNOME's settings
// (org.gnome.settings-daemon.plugins.media-keys, through GSettings) that run `wrenfold --run NAME`,
// which reaches the running instance. Wrenfold's entries live under paths of their own; the user's
// own entries are never changed, and a combination one of them already uses is not taken.
#pragma once
#include <functional>
#include <string>

#include "platform/linux/wayland/parts.h"

namespace wf::platform::linux_os::wayland {

// A combination of the hotkey notation as a GNOME accelerator: "ctrl+alt+d" -> "<Control><Alt>d",
// "shift+windows+f5" -> "<Shift><Super>F5". Throws KeyboardError for one the notation does not read.
std::string gnome_accelerator(const std::string& combination);

class GnomeShortcuts : public HotkeySource {
 public:
  // Whether GNOME's custom keyboard shortcuts can be set here (their schemas are installed).
  static bool available();

  // `program` is the command line's program: the full path of the wrenfold executable.
  explicit GnomeShortcuts(std::string program);

  // Sets Wrenfold's custom shortcut for the command to the combination, running
  // `<program> --run <command>`. The press arrives through that command, never through `press`.
  // Throws KeyboardError when the schemas are missing or one of the user's own custom shortcuts
  // already uses the combination (that one is left as it is).
  void bind(const std::string& command, const std::string& combination, std::function<void()> press) override;
  // Removes Wrenfold's custom shortcut for the command; nothing when there is none.
  void unbind(const std::string& command) override;

  // The settings path of Wrenfold's entry for a command.
  static std::string entry_path(const std::string& command);

 private:
  std::string program_;
};

}  // namespace wf::platform::linux_os::wayland
