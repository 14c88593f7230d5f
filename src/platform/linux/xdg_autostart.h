// SPDX-License-Identifier: GPL-3.0-or-later
// Start at login on Linux: the XDG autostart entry wrenfold.desktop in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart). On means an entry that starts the
// executable; off means an entry marked Hidden=true, which also overrides a system-wide entry in
// $XDG_CONFIG_DIRS/autostart (a distribution package's default). No entry anywhere is unset.
#pragma once
#include <filesystem>
#include <string>

#include "platform/autostart.h"

namespace wf::platform::linux_os {

class XdgAutostart : public Autostart {
 public:
  // `executable`: what the entry starts; empty means the running executable.
  explicit XdgAutostart(std::filesystem::path executable = {});
  State state() override;
  void set(bool on) override;

  // The user's entry, found afresh from the environment on every call.
  static std::filesystem::path entry_path();

 private:
  std::filesystem::path executable_;
};

// The Exec value that starts `program` with no arguments: quoted, with the characters that the
// desktop entry format reserves escaped. Throws AutostartError for a path that no entry can hold
// (a line break or another control character).
std::string exec_value(const std::string& program);
// A string value of a desktop entry (TryExec's, for one): backslashes doubled. Throws AutostartError
// for control characters.
std::string string_value(const std::string& text);

}  // namespace wf::platform::linux_os
