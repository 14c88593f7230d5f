// SPDX-License-Identifier: GPL-3.0-or-later
// The two global hotkeys and their busy guards.
#pragma once
#include <map>
#include <string>

namespace wf::hotkeys {

// Removes the recorded hotkeys and registers the two combinations the settings store holds now,
// each on its own: one that the keyboard facility refuses leaves the other registered. After trying
// both, throws platform::HotkeysUnavailable naming every refused one; the settings store keeps what
// was refused (nothing after a registration that took both) for the settings window.
void _register_hotkeys();
void _on_hotkey();
void _on_voice_hotkey();
// The combinations registered now: "check" and "voice" (empty until the first registration; a
// command whose combination was refused has no entry).
std::map<std::string, std::string> _registered();
// Whether the busy guard of each command is set now (its command runs).
bool _correction_busy();
bool _voice_busy();

}  // namespace wf::hotkeys
