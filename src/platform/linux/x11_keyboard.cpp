// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/x11_key_names.h"
#include "support/hotkey_notation.h"
#include "support/log.h"

namespace wf::platform::linux_os {
namespace {

using Mod = support::hotkey_notation::Modifier;
constexpr Mod kCtrl = support::hotkey_notation::ctrl, kAlt = support::hotkey_notation::alt,
              kShift = support::hotkey_notation::shift, kWindows = support::hotkey_notation::windows;
using support::hotkey_notation::modifier_named;
using Combination = X11Combination;

// ------------------------------------------------------------------ X errors

// Errors of the facilities' own connections are recorded; those of other connections (GDK's) go
// to the handler that was installed before.
std::mutex g_error_mutex;
// An entry marks a connection as a facility's own; its value is the first error since the last
// sync_errors, or Success. A connection without an entry is treated as foreign.
std::map<Display*, int> g_errors;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard lock(g_error_mutex);
    auto it = g_errors.find(display);
    if (it != g_errors.end()) {
      if (it->second == Success) it->second = event->error_code;
      return 0;
    }
    previous = g_previous_handler;
  }
  // The previous handler runs after the lock is released: the mutex is not recursive, so a handler
  // that led back here would deadlock.
  return previous ? previous(display, event) : 0;
}

void install_error_handler() {
  std::lock_guard lock(g_error_mutex);
  XErrorHandler previous = XSetErrorHandler(on_x_error);
  // When this handler is already in place, XSetErrorHandler returns it; storing it as the previous
  // one would make it call itself for foreign connections.
  if (previous != on_x_error) g_previous_handler = previous;
}

}  // namespace

// ------------------------------------------------------------------ the facility's state

struct X11Keyboard::State : std::enable_shared_from_this<State> {
  Display* display = nullptr;
  Window root = 0;
  // The loop polls [0]; [1] takes a byte for each request and one when the facility quits.
  int pipe_fds[2] = {-1, -1};
  int xi_opcode = -1;
  bool xi_ok = false;
  // Set when the loop starts; call compares it with the current thread to see whether it may wait.
  std::thread::id thread_id;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  // Guarded by queue_mutex. Once it is set, post refuses new requests, but the loop still runs
  // those already queued before it ends, so their callers get an answer.
  bool quit = false;
  std::promise<void> finished;

  // Everything below is touched only on the facility's thread.
  struct Registration {
    std::string text;
    Combination combination;
    // 0 means that the current layout has no key for the combination; the registration then holds
    // no grab.
    KeyCode code = 0;
    // The modifier state that on_key_press compares with, including a Shift the layout needs for
    // the symbol but without the lock bits.
    unsigned xmods = 0;
    std::function<void()> callback;
  };
  std::vector<Registration> registrations;
  unsigned alt_mask = Mod1Mask, super_mask = Mod4Mask, numlock_mask = Mod2Mask;
  // Readers that wait at the same time share one read and get the same text.
  std::vector<std::shared_ptr<std::promise<std::string>>> readers;
  // The key press that ended the last read: its core event runs no hotkey.
  KeyCode read_end_code = 0;
  Time read_end_time = 0;
  std::set<KeyCode> held_modifiers;  // while reading a combination

  // ---------------------------------------------------------------- thread and requests

  void post(std::function<void()> request) {
    {
      std::lock_guard lock(queue_mutex);
      if (quit) throw KeyboardError("The keyboard facility has stopped.");
      queue.push_back(std::move(request));
    }
    // The value does not matter, since a readable pipe is enough to end poll. The pipe does not
    // block: when it is full the write fails, but the unread bytes wake the loop just as well.
    char byte = 1;
    while (write(pipe_fds[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  template <class F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    // A hotkey callback runs on this thread and may call the facility; queueing and waiting would
    // block the very loop that has to serve the request.
    if (std::this_thread::get_id() == thread_id) return f();
    // std::function needs a target that can be copied and a promise can only be moved, so the
    // lambda holds it through a shared_ptr.
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    post([f = std::move(f), done]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          done->set_value();
        } else {
          done->set_value(f());
        }
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    // Rethrows what the request threw. Waiting also keeps the callers' arguments alive, which the
    // public methods' lambdas capture by reference.
    return future.get();
  }

  void loop() {
    thread_id = std::this_thread::get_id();
    bool running = true;
    while (running) {
      // Events are drained before poll because Xlib may already have read them off the socket, for
      // instance while a request waited for a reply; poll would then sleep although they are
      // queued.
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        // The pipe is emptied before the queue is taken. A request posted in between leaves its
        // byte behind and merely causes one spare round; the other way round, its byte could be
        // swallowed while the request stayed in the queue.
        while (read(pipe_fds[0], buf, sizeof buf) > 0) {
        }
      }
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(queue_mutex);
        batch.swap(queue);
        running = !quit;
      }
      // Requests run without the lock, so other threads can go on posting, and a callback on this
      // thread can too.
      for (auto& request : batch) request();
      XFlush(display);
    }
    // Reads still waiting would otherwise block their callers for good; they fail with a
    // KeyboardError instead.
    for (auto& r : readers)
      r->set_exception(std::make_exception_ptr(KeyboardError("The keyboard facility has stopped.")));
    readers.clear();
    {
      std::lock_guard lock(g_error_mutex);
      // The table is keyed by address, and a later display could be given the same one once this
      // is closed.
      g_errors.erase(display);
    }
    XCloseDisplay(display);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // Last, because it lets the destructor return: by then the connection and the pipe are closed.
    finished.set_value();
  }

  // ---------------------------------------------------------------- X helpers (facility thread)

  // Sends what is queued, waits for the server, and returns the first error since the last call.
  int sync_errors() {
    // X requests are asynchronous, so an error such as a refused grab is known only after a round
    // trip. False keeps the events that arrive meanwhile in the queue.
    XSync(display, False);
    std::lock_guard lock(g_error_mutex);
    int e = g_errors[display];
    g_errors[display] = Success;
    return e;
  }

  void read_modifier_masks() {
    alt_mask = super_mask = numlock_mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return;
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        // The map has eight rows of max_keypermod keycodes, padded with 0. With 4 keys per row,
        // entry 1 of row 3 is at index 13, and its mask is 1 << 3 = 8, which is Mod1Mask.
        KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
        if (!code) continue;
        KeySym k = XkbKeycodeToKeysym(display, code, 0, 0);
        unsigned mask = 1u << mod;
        // Num Lock may sit on several modifiers, so its bits are gathered, while Alt and Super
        // take the first row that has them. Without a Num Lock key the mask stays 0 and
        // lock_variants leaves it out.
        if (k == XK_Num_Lock) numlock_mask |= mask;
        if ((k == XK_Alt_L || k == XK_Alt_R) && !alt_mask) alt_mask = mask;
        if ((k == XK_Super_L || k == XK_Super_R) && !super_mask) super_mask = mask;
      }
    }
    XFreeModifiermap(map);
    if (!alt_mask) alt_mask = Mod1Mask;
    if (!super_mask) super_mask = Mod4Mask;
  }

  unsigned xmods_of(unsigned bits) const {
    unsigned m = 0;
    if (bits & kCtrl) m |= ControlMask;
    if (bits & kAlt) m |= alt_mask;
    if (bits & kShift) m |= ShiftMask;
    if (bits & kWindows) m |= super_mask;
    return m;
  }

  // The modifiers that select `level` of a key type; nullopt when no state reaches it.
  static std::optional<unsigned> level_mods(XkbKeyTypePtr type, int level) {
    if (level == 0) return 0u;
    std::optional<unsigned> best;
    for (int i = 0; i < type->map_count; ++i) {
      const XkbKTMapEntryRec& e = type->map[i];
      if (!e.active || e.level != level) continue;
      unsigned m = e.mods.mask;
      // Shift is preferred even where another single modifier comes first. If a letter's second
      // level is listed under Lock and then Shift, Lock is noted as best, but Shift is returned.
      if (m == ShiftMask) return m;
      if (!best || std::popcount(m) < std::popcount(*best)) best = m;
    }
    return best;
  }

  struct Resolved {
    KeyCode code = 0;
    unsigned extra = 0;  // modifiers the layout needs to produce the symbol (Shift or nothing)
  };

  // Finds the key of the current layout and group that gives the symbol, preferring one without
  // modifiers, then one with Shift. Throws KeyboardError when none does without AltGr.
  Resolved resolve(KeySym keysym, const std::string& text) {
    XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) throw KeyboardError("Cannot read the keyboard layout.");
    XkbStateRec st{};
    XkbGetState(display, XkbUseCoreKbd, &st);
    std::optional<Resolved> plain, shifted;
    bool needs_other = false;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code && !plain; ++code) {
      int groups = XkbKeyNumGroups(xkb, code);
      if (groups == 0) continue;
      // A key can have fewer groups than the keyboard: with group 2 active, a key that has groups
      // 0 and 1 is read in group 0.
      int group = st.group < groups ? st.group : 0;
      XkbKeyTypePtr type = XkbKeyKeyType(xkb, code, group);
      for (int level = 0; level < type->num_levels; ++level) {
        if (XkbKeySymEntry(xkb, code, level, group) != keysym) continue;
        auto mods = level_mods(type, level);
        if (!mods) continue;
        if (*mods == 0) {
          plain = Resolved{static_cast<KeyCode>(code), 0};
          break;
        }
        // The first shifted match is kept but the search goes on, as a later key may give the
        // symbol without modifiers. Other modifiers are only noted, so that the error can name
        // AltGr.
        if (*mods == ShiftMask) {
          if (!shifted) shifted = Resolved{static_cast<KeyCode>(code), ShiftMask};
        } else {
          needs_other = true;
        }
      }
    }
    // Freed before the results are looked at, because the paths below return or throw.
    XkbFreeKeyboard(xkb, 0, True);
    if (plain) return *plain;
    if (shifted) return *shifted;
    if (needs_other)
      throw KeyboardError(
          "The key combination \"" + text +
          "\" needs AltGr on the current keyboard layout; AltGr combinations are not supported.");
    throw KeyboardError("No key on the current keyboard layout gives the key of \"" + text + "\".");
  }

  std::vector<unsigned> lock_variants() const {
    // A passive grab matches the modifier state exactly, so a hotkey grabbed without the lock bits
    // would be deaf while Caps Lock or Num Lock is on. With Num Lock on Mod2 the variants are 0,
    // 2, 16 and 18.
    std::vector<unsigned> v{0, LockMask};
    if (numlock_mask) {
      v.push_back(numlock_mask);
      v.push_back(numlock_mask | LockMask);
    }
    return v;
  }

  bool grab_in_use(KeyCode code, unsigned xmods, const Registration* except) const {
    // Registrations with the same key and modifiers share one set of grabs: add grabs for the
    // first, and remove releases with the last, passing itself as `except`.
    for (auto& r : registrations)
      if (&r != except && r.code == code && r.xmods == xmods) return true;
    return false;
  }

  // Grabs the key for every lock state; on BadAccess undoes what it grabbed and returns false.
  bool grab(KeyCode code, unsigned xmods) {
    // Clears errors left by earlier requests, which would otherwise be blamed on the first grab.
    sync_errors();
    std::vector<unsigned> done;
    for (unsigned lock : lock_variants()) {
      XGrabKey(display, code, xmods | lock, root, False, GrabModeAsync, GrabModeAsync);
      if (sync_errors() != Success) {
        for (unsigned l : done) XUngrabKey(display, code, xmods | l, root);
        sync_errors();
        return false;
      }
      done.push_back(lock);
    }
    return true;
  }

  void ungrab(KeyCode code, unsigned xmods) {
    for (unsigned lock : lock_variants()) XUngrabKey(display, code, xmods | lock, root);
    sync_errors();
  }

  // ---------------------------------------------------------------- requests (facility thread)

  void add(const std::string& text, Combination c, std::function<void()> callback) {
    // Repeated for each hotkey, as another library may have set its own handler since; a refused
    // grab has to be recorded here rather than reach that one.
    install_error_handler();
    Registration r{text, c, 0, 0, std::move(callback)};
    Resolved key = resolve(c.key, text);
    r.code = key.code;
    // Ctrl with the symbol plus, on a layout where plus is Shift and the equals key, gives
    // ControlMask | ShiftMask = 5, the state the server reports for that press.
    r.xmods = xmods_of(c.mod_bits()) | key.extra;
    if (!grab_in_use(r.code, r.xmods, nullptr) && !grab(r.code, r.xmods))
      throw KeyboardError("The key combination \"" + text +
                          "\" is already taken by another program; choose another one.");
    registrations.push_back(std::move(r));
  }

  void remove(const std::string& text) {
    // Searches from the end, so of several registrations under one text the newest goes first. The
    // text must match as it was registered; it is not normalised.
    auto it = std::find_if(registrations.rbegin(), registrations.rend(),
                           [&](const Registration& r) { return r.text == text; });
    if (it == registrations.rend()) throw HotkeyLookupError("No hotkey is registered as \"" + text + "\".");
    // A key that no longer exists on the layout (code 0) holds no grab; XUngrabKey would read 0 as
    // AnyKey.
    if (it->code && !grab_in_use(it->code, it->xmods, &*it)) ungrab(it->code, it->xmods);
    // The base of a reverse iterator points one past its element, hence the step with std::next
    // before converting it for erase.
    registrations.erase(std::next(it).base());
  }

  void on_mapping_changed() {
    for (auto& r : registrations)
      if (r.code) ungrab(r.code, r.xmods);
    read_modifier_masks();
    for (auto& r : registrations) {
      try {
        Resolved key = resolve(r.combination.key, r.text);
        r.code = key.code;
        r.xmods = xmods_of(r.combination.mod_bits()) | key.extra;
      } catch (const KeyboardError& e) {
        support::log::wrenfold(std::string("Hotkey ") + r.text +
                               " is unavailable after a keyboard change: " + e.what());
        r.code = 0;
        continue;
      }
    }
    std::set<std::pair<KeyCode, unsigned>> grabbed;
    for (auto& r : registrations) {
      if (!r.code || grabbed.count({r.code, r.xmods})) continue;
      if (grab(r.code, r.xmods))
        grabbed.insert({r.code, r.xmods});
      else
        support::log::wrenfold("Hotkey " + r.text + " is taken by another program after a keyboard change.");
    }
  }

  // Keycodes that are bound to the given modifier masks in the modifier map.
  std::vector<KeyCode> modifier_keycodes(unsigned masks) {
    std::vector<KeyCode> out;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return out;
    for (int mod = 0; mod < 8; ++mod) {
      if (!(masks & (1u << mod))) continue;
      for (int i = 0; i < map->max_keypermod; ++i)
        if (KeyCode code = map->modifiermap[mod * map->max_keypermod + i]) out.push_back(code);
    }
    XFreeModifiermap(map);
    return out;
  }

  void release_down(const std::vector<KeyCode>& codes) {
    char keys[32];
    XQueryKeymap(display, keys);
    for (KeyCode code : codes) {
      // The server gives one bit per keycode: code 37 is bit 5 of byte 4. The bit is cleared after
      // the release, so a code listed twice is released once.
      if (keys[code / 8] & (1 << (code % 8))) {
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        keys[code / 8] &= static_cast<char>(~(1 << (code % 8)));
      }
    }
    XSync(display, False);
  }

  KeyCode modifier_key(Mod m) {
    KeySym k = m == kCtrl ? XK_Control_L : m == kAlt ? XK_Alt_L : m == kShift ? XK_Shift_L : XK_Super_L;
    KeyCode code = XKeysymToKeycode(display, k);
    if (!code) throw KeyboardError("The keyboard has no key for a modifier of this combination.");
    return code;
  }

  unsigned mod_mask(Mod m) const { return xmods_of(m); }

  void release_named(const std::string& text) {
    std::string name = support::hotkey_notation::normalised(text);
    if (auto m = modifier_named(name)) {
      release_down(modifier_keycodes(mod_mask(*m)));
      return;
    }
    KeySym k = x11_keysym_named(name);
    if (k == NoSymbol) throw KeyboardError("Cannot release \"" + text + "\": it is not a key name.");
    KeyCode code = XKeysymToKeycode(display, k);
    if (!code) throw KeyboardError("Cannot release \"" + text + "\": no key on this layout gives it.");
    release_down({code});
  }

  // The key that gives the named symbol on the current layout (as the grab finds it).
  KeyCode key_code_named(const std::string& text) {
    const std::string name = support::hotkey_notation::normalised(text);
    if (modifier_named(name)) throw KeyboardError("\"" + text + "\" is a modifier, not a key.");
    const KeySym k = x11_keysym_named(name);
    if (k == NoSymbol) throw KeyboardError("\"" + text + "\" is not a key name.");
    return resolve(k, text).code;
  }

  bool key_down(KeyCode code) {
    char keys[32];
    XQueryKeymap(display, keys);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
  }

  void send_combination(const std::string& text, const Combination& c) {
    Resolved key = resolve(c.key, text);
    // The whole list is built before any key event goes out, so a modifier without a key throws
    // while the keyboard is still untouched.
    std::vector<KeyCode> presses;
    for (Mod m : c.mods) presses.push_back(modifier_key(m));
    // Shift is added when the symbol needs it and the text does not name it: ctrl with a shifted
    // plus presses Control, Shift and the key, then releases them in reverse.
    if (key.extra & ShiftMask && !(c.mod_bits() & kShift)) presses.push_back(modifier_key(kShift));
    presses.push_back(key.code);
    // Modifiers the user still holds would combine with the synthetic keys (ctrl+alt+c copies
    // nothing), so they go up first. Lock keys stay as they are.
    release_down(modifier_keycodes(0xff & ~(LockMask | numlock_mask)));
    for (KeyCode code : presses) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = presses.rbegin(); it != presses.rend(); ++it)
      XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
  }

  void select_raw_keys(bool on) {
    // With `on` false the mask stays empty, which ends the selection. Raw events are thus
    // delivered only while someone is reading.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, root, &mask, 1);
    XFlush(display);
  }

  void start_reading(std::shared_ptr<std::promise<std::string>> reader) {
    if (!xi_ok) throw KeyboardError("This X server cannot report key presses (XInput 2.2 is missing).");
    if (readers.empty()) {
      held_modifiers.clear();
      char keys[32];
      XQueryKeymap(display, keys);
      // Modifiers that went down before the read sent their press events before these were
      // selected, so they are taken from the current key state. A reader that joins later relies
      // on the set being kept up to date.
      for (KeyCode code : modifier_keycodes(0xff))
        if (keys[code / 8] & (1 << (code % 8))) held_modifiers.insert(code);
      select_raw_keys(true);
    }
    readers.push_back(std::move(reader));
  }

  // ---------------------------------------------------------------- events (facility thread)

  void handle(XEvent& event) {
    if (event.type == MappingNotify) {
      // Xlib caches the keycode table; it must be refreshed before on_mapping_changed looks
      // symbols up again.
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request != MappingPointer) on_mapping_changed();
      return;
    }
    if (event.type == KeyPress) {
      on_key_press(event.xkey);
      return;
    }
    if (event.type == GenericEvent && event.xcookie.extension == xi_opcode) {
      if (XGetEventData(display, &event.xcookie)) {
        auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
        on_raw_key(event.xcookie.evtype, static_cast<KeyCode>(raw->detail), raw->time);
        XFreeEventData(display, &event.xcookie);
      }
    }
  }

  void on_key_press(const XKeyEvent& key) {
    unsigned relevant =
        (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) & ~numlock_mask;
    unsigned state = key.state & relevant;
    std::vector<std::function<void()>> callbacks;
    for (auto& r : registrations)
      if (r.code == key.keycode && r.xmods == state) callbacks.push_back(r.callback);
    if (callbacks.empty()) return;
    // A combination pressed to be read is not also a command: not while a read waits (the core
    // event may come first), nor for the press that ended one (same key, same server time).
    const bool read_press = !readers.empty() || (key.keycode == read_end_code && key.time == read_end_time);
    // The passive grab holds the whole keyboard while the key is down; let it go so that the
    // synthetic keys of the command reach the focused window.
    XUngrabKeyboard(display, CurrentTime);
    XFlush(display);
    if (read_press) return;
    for (auto& cb : callbacks) {
      try {
        if (cb) cb();
      } catch (const std::exception& e) {
        support::log::error_text(std::string("Hotkey callback failed: ") + e.what() + "\n");
      } catch (...) {
        support::log::error_text("Hotkey callback failed.\n");
      }
    }
  }

  void on_raw_key(int type, KeyCode code, Time time) {
    if (readers.empty()) return;
    XkbStateRec st{};
    XkbGetState(display, XkbUseCoreKbd, &st);
    KeySym k = XkbKeycodeToKeysym(display, code, st.group, 0);
    if (k == NoSymbol) k = XkbKeycodeToKeysym(display, code, 0, 0);
    if (is_x11_modifier_key(k) || k == XK_Caps_Lock || k == XK_Num_Lock) {
      if (type == XI_RawKeyPress)
        held_modifiers.insert(code);
      else
        held_modifiers.erase(code);
      return;
    }
    if (type != XI_RawKeyPress || k == NoSymbol) return;
    unsigned bits = 0;
    for (KeyCode held : held_modifiers) {
      KeySym m = XkbKeycodeToKeysym(display, held, 0, 0);
      if (m == XK_Control_L || m == XK_Control_R) bits |= kCtrl;
      if (m == XK_Alt_L || m == XK_Alt_R || m == XK_Meta_L || m == XK_Meta_R) bits |= kAlt;
      if (m == XK_Shift_L || m == XK_Shift_R) bits |= kShift;
      if (m == XK_Super_L || m == XK_Super_R || m == XK_Hyper_L || m == XK_Hyper_R) bits |= kWindows;
    }
    std::string text = x11_combination_text(bits, k);
    read_end_code = code;
    read_end_time = time;
    for (auto& r : readers) r->set_value(text);
    readers.clear();
    select_raw_keys(false);
  }
};

// ------------------------------------------------------------------ public calls

X11Keyboard::X11Keyboard() : state_(std::make_shared<State>()) {
  // libX11 1.8 makes every Display thread-safe by itself; this one is used by one thread only.
  State& s = *state_;
  s.display = XOpenDisplay(nullptr);
  if (!s.display) throw KeyboardError("Cannot open the X display for the keyboard facility.");
  {
    std::lock_guard lock(g_error_mutex);
    g_errors[s.display] = Success;
  }
  install_error_handler();
  if (pipe2(s.pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(s.display);
    throw KeyboardError("Cannot create the keyboard facility's request pipe.");
  }
  s.root = DefaultRootWindow(s.display);
  int event_base, error_base;
  if (XQueryExtension(s.display, "XInputExtension", &s.xi_opcode, &event_base, &error_base)) {
    int major = 2, minor = 2;
    s.xi_ok = XIQueryVersion(s.display, &major, &minor) == Success;
  }
  int xtest_event, xtest_error, xtest_major, xtest_minor;
  if (!XTestQueryExtension(s.display, &xtest_event, &xtest_error, &xtest_major, &xtest_minor))
    support::log::wrenfold("The X server has no XTEST extension; synthetic keys will fail.");
  s.read_modifier_masks();
  // Select nothing on the root: key events arrive through the grabs, MappingNotify always does.
  XFlush(s.display);
  std::thread([state = state_] { state->loop(); }).detach();
}

X11Keyboard::~X11Keyboard() {
  auto finished = state_->finished.get_future();
  {
    std::lock_guard lock(state_->queue_mutex);
    state_->quit = true;
  }
  char byte = 0;
  (void)!write(state_->pipe_fds[1], &byte, 1);
  // On the facility's own thread, waiting would block the loop that has to fulfil the promise; the
  // loop then ends by itself after the current callback.
  if (std::this_thread::get_id() != state_->thread_id) finished.wait();
}

void X11Keyboard::add_hotkey(const std::string& combination, std::function<void()> callback) {
  Combination c = parse_x11_combination(combination);
  state_->call([&] { state_->add(combination, c, std::move(callback)); });
}

void X11Keyboard::remove_hotkey(const std::string& combination) {
  state_->call([&] { state_->remove(combination); });
}

void X11Keyboard::release_key(const std::string& name) {
  state_->call([&] { state_->release_named(name); });
}

void X11Keyboard::send(const std::string& combination) {
  Combination c = parse_x11_combination(combination);
  state_->call([&] { state_->send_combination(combination, c); });
}

bool X11Keyboard::wait_key_released(const std::string& name, std::chrono::milliseconds bound) {
  // Read on the facility's own connection every few milliseconds; the facility's thread goes on
  // serving hotkeys in between.
  constexpr auto kPoll = std::chrono::milliseconds(5);
  const KeyCode code = state_->call([&] { return state_->key_code_named(name); });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (state_->call([&] { return state_->key_down(code); })) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

std::string X11Keyboard::read_combination() {
  auto reader = std::make_shared<std::promise<std::string>>();
  auto result = reader->get_future();
  if (std::this_thread::get_id() == state_->thread_id)
    throw KeyboardError("read_combination cannot wait on the keyboard facility's own thread.");
  // There are two waits: this one ends once the read has started, or throws when it cannot; the
  // next lasts until a key other than a modifier is pressed or the facility stops.
  state_->call([&] { state_->start_reading(reader); });
  return result.get();
}

}  // namespace wf::platform::linux_os
