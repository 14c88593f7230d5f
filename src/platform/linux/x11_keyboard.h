// SPDX-License-Identifier: GPL-3.0-or-later
// The keyboard facility on X11: global hotkeys (passive key grabs on the root window), synthetic
// keys (XTest) and reading the next combination (XInput2 raw key events, which do not suppress it).
//
// The notation of a combination is support/hotkey_notation.h ("ctrl+alt+d", "shift+f5",
// "windows+space"); this facility names the keys by X key symbol:
//   keys       the key symbol's name in lower case: letters and digits ("d", "7"), "f1" to "f24",
//              "space", "enter", "tab", "esc", "backspace", "delete", "insert", "home", "end",
//              "page_up", "page_down", "left", "right", "up", "down", "print", "pause", punctuation
//              by its symbol name ("comma", "period", "slash", "minus", "equal", "bracketleft", ...)
//              or as the character itself when it is not "+", any other X key symbol name
//              ("kp_enter", "adiaeresis", "xf86audioplay"), the keys of other scripts by their
//              character's code ("u0561" for armenian_ayb, "u05bc"), and as a last resort a key
//              symbol's number ("0x1008ff2b"). read_combination names every key so that the name
//              reads back as the same key.
// Keys are named by symbol, not by position: on a German layout "ctrl+alt+z" is the key labelled Z.
// A symbol that needs Shift on the current layout gets Shift added to the grab; one that needs
// AltGr (ISO_Level3_Shift) is refused, since such a grab would swallow characters the user types.
//
// Threads: the facility owns one X connection and one thread that does every Xlib call on it;
// the public calls hand their work to that thread through a pipe and wait for the answer. Hotkey
// callbacks run on that thread.
#pragma once
#include <memory>
#include <string>

#include "platform/keyboard.h"

namespace wf::platform::linux_os {

class X11Keyboard : public Keyboard {
 public:
  // Opens its own connection to the display named by DISPLAY. Throws KeyboardError when it cannot.
  X11Keyboard();
  ~X11Keyboard() override;
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;

  void add_hotkey(const std::string& combination, std::function<void()> callback) override;
  void remove_hotkey(const std::string& combination) override;
  void release_key(const std::string& name) override;
  void send(const std::string& combination) override;
  // Polls the key's state (XQueryKeymap on the facility's connection) every few milliseconds.
  bool wait_key_released(const std::string& name, std::chrono::milliseconds bound) override;
  std::string read_combination() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wf::platform::linux_os
