// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/virtual_keyboard.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/keyboard.h"
#include "platform/linux/x11_key_names.h"
#include "support/hotkey_notation.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace wf::platform::linux_os::wayland {

namespace hn = wf::support::hotkey_notation;

// Types key combinations through a virtual keyboard of the compositor, using a keymap compiled
// with xkbcommon. create compiles the keymap, binds the protocol's manager and uploads the keymap
// before any key can go out. send parses a combination, looks its symbol up in the same keymap and
// plays the presses and releases on the connection's thread. The xkb state and the held list
// change only inside connection->call, so they need no lock; the keymap does not change after
// create, so callers may search it on their own thread.
struct VirtualKeyboard::State {
  std::shared_ptr<WaylandConnection> connection;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;  // the keys this keyboard holds, on the connection's thread
  std::vector<xkb_keycode_t> held;

  // Each pointer is tested because create can throw part-way: when the layout does not compile,
  // only the context exists.
  ~State() {
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
  }

  // The steady clock does not jump with the wall clock. The cast keeps the low 32 bits, so the
  // value wraps about every 49.7 days.
  std::uint32_t now_ms() const {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }

  // One key up or down (an xkb keycode), and the modifiers that follow from it.
  void key(xkb_keycode_t code, bool down) {
    // The protocol takes evdev codes, which are 8 below xkb's: "c" on a US keyboard is 54 here and
    // goes out as 46.
    zwp_virtual_keyboard_v1_key(keyboard, now_ms(), code - 8,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // Must come before the modifiers request, which reads this state: after left Control goes
    // down, the request already carries Control when the next key is sent.
    xkb_state_update_key(state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
    if (down) {
      held.push_back(code);
    } else {
      // Removes all entries of the code, so one release clears it however often it was pressed.
      std::erase(held, code);
    }
  }

  // The keycode that types the symbol on the first layout, and whether it needs Shift.
  std::optional<std::pair<xkb_keycode_t, bool>> code_of(xkb_keysym_t sym) const {
    const xkb_keycode_t lo = xkb_keymap_min_keycode(keymap), hi = xkb_keymap_max_keycode(keymap);
    // The level is the outer loop, so a key that types the symbol without Shift wins over any that
    // needs it. On a US layout "exclam" is not found at level 0 and comes back from level 1 as
    // (10, true). Symbols on higher levels or on a second layout are not found.
    for (xkb_level_index_t level = 0; level < 2; ++level)
      for (xkb_keycode_t code = lo; code <= hi; ++code) {
        const xkb_keysym_t* syms = nullptr;
        // The count is 0 for a code that has no key or no such level, which skips the inner loop.
        // The keymap owns the array behind syms, so it is not freed here.
        const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
        for (int i = 0; i < n; ++i)
          if (syms[i] == sym) return std::make_pair(code, level == 1);
      }
    return std::nullopt;
  }
};

namespace {

// The left-hand key of each modifier, as evdev numbers it (xkb keycodes are 8 higher).
xkb_keycode_t modifier_code(hn::Modifier m) {
  switch (m) {
    case hn::ctrl:
      return KEY_LEFTCTRL + 8;
    case hn::alt:
      return KEY_LEFTALT + 8;
    case hn::shift:
      return KEY_LEFTSHIFT + 8;
    case hn::windows:
      return KEY_LEFTMETA + 8;
  }
  return 0;
}

// The keymap as the protocol hands it over: in a file that the compositor maps.
int keymap_file(const std::string& text) {
  // An anonymous file leaves no path to remove, and close-on-exec keeps it out of child processes.
  int fd = ::memfd_create("wrenfold-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  // The extra byte is the terminating NUL, which create counts in the size it announces. A write
  // may take only part of the text, so each turn goes on from done.
  while (done < text.size() + 1) {
    ssize_t n = ::write(fd, text.c_str() + done, text.size() + 1 - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  // The caller owns the descriptor and closes it.
  return fd;
}

}  // namespace

std::shared_ptr<VirtualKeyboard> VirtualKeyboard::create(std::shared_ptr<WaylandConnection> connection) {
  if (!connection->offers(zwp_virtual_keyboard_manager_v1_interface.name) || !connection->seat())
    return nullptr;
  auto s = std::make_shared<State>();
  s->connection = connection;
  s->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!s->context) throw WaylandError("cannot make a keymap: no xkbcommon context");
  // The user's layout as the environment names it, the system's default else.
  s->keymap = xkb_keymap_new_from_names(s->context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!s->keymap) throw WaylandError("cannot make a keymap of this layout");
  s->state = xkb_state_new(s->keymap);
  char* text = xkb_keymap_get_as_string(s->keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) throw WaylandError("cannot write the keymap");
  // The copy lets the C string be freed at once, before anything below can throw.
  const std::string keymap_text = text;
  std::free(text);
  // Capturing by reference works because call returns only after the work has finished; what the
  // work throws comes out of call on this thread.
  connection->call([&] {
    s->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        connection->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    s->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s->manager, connection->seat());
    const int fd = keymap_file(keymap_text);
    if (fd < 0) throw WaylandError("cannot hand the keymap over");
    // The keymap has to precede the first key request, as the protocol rejects keys without one.
    // libwayland duplicates the descriptor when it queues the request, so ours can be closed
    // straight after.
    zwp_virtual_keyboard_v1_keymap(s->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(keymap_text.size() + 1));
    ::close(fd);
  });
  connection->sync();
  return std::shared_ptr<VirtualKeyboard>(new VirtualKeyboard(s));
}

VirtualKeyboard::VirtualKeyboard(std::shared_ptr<State> state) : state_(std::move(state)) {}
VirtualKeyboard::~VirtualKeyboard() = default;

void VirtualKeyboard::send(const std::string& combination) {
  const auto c = hn::parse(combination);
  const xkb_keysym_t sym = static_cast<xkb_keysym_t>(x11_keysym_named(c.key));
  // 0 is xkb's "no symbol", so it marks a name that is not known.
  if (!sym) throw hn::invalid(combination, "\"" + c.key + "\" is not a key name");
  auto s = state_;
  const auto code = s->code_of(sym);
  if (!code) throw hn::invalid(combination, "no key of this layout types \"" + c.key + "\"");
  // Modifiers come first and the key last, so that they are already down when it is pressed.
  // "ctrl+c" on a US layout gives 37, 54: pressed in that order, released as 54, 37.
  std::vector<xkb_keycode_t> order;
  for (auto m : c.modifiers) order.push_back(modifier_code(m));
  // Shift is added only when the combination does not name it; otherwise it would be in the list
  // twice.
  if (code->second && !(c.modifier_bits() & hn::shift)) order.push_back(modifier_code(hn::shift));
  order.push_back(code->first);
  try {
    // The whole sequence is one piece of work, so no other queued work can slip requests between a
    // press and its release.
    s->connection->call([&] {
      for (auto k : order) s->key(k, true);
      for (auto it = order.rbegin(); it != order.rend(); ++it) s->key(*it, false);
    });
    s->connection->sync();
  } catch (const WaylandError& e) {
    throw KeyboardError(std::string("the keys cannot be sent: ") + e.what());
  }
}

void VirtualKeyboard::release_key(const std::string& name) {
  auto m = hn::modifier_named(hn::normalised(name));
  if (!m) throw KeyboardError("\"" + name + "\" is not a modifier");
  auto s = state_;
  const xkb_keycode_t code = modifier_code(*m);
  try {
    // Only a key that this virtual keyboard holds is released; the held list knows nothing of keys
    // down on a physical keyboard. The check runs on the connection's thread because that is where
    // the list changes.
    s->connection->call([&] {
      if (std::find(s->held.begin(), s->held.end(), code) != s->held.end()) s->key(code, false);
    });
  } catch (const WaylandError& e) {
    throw KeyboardError(std::string("the key cannot be released: ") + e.what());
  }
}

}  // namespace wf::platform::linux_os::wayland
