// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/portal_global_shortcuts.h"

#include <cctype>
#include <thread>

#include "platform/keyboard.h"
#include "support/hotkey_notation.h"
#include "support/log.h"

namespace wf::platform::linux_os::wayland {

namespace {

// Binds named commands to desktop-wide shortcuts over D-Bus and runs a stored callback when one
// fires. bind and unbind edit the command table in a shared State, then rebind opens a new session
// from the whole table and puts it in place of the old one. Two signal handlers, subscribed in the
// constructor, work on the same State: one starts callbacks, the other updates the reported keys,
// and both ignore a session that is not the current one. State's mutex guards the table and is
// released before a portal call, because such a call may wait on the user.
constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";

// Used both for the shortcut's description in the request and in the notice to the user, so the
// notice quotes the entry as it was offered. A command without a text of its own keeps its name:
// "notes" gives "Wrenfold: notes".
std::string description_of(const std::string& command) {
  if (command == "correction") return "Correct the selected text";
  if (command == "voice") return "Talk about the selected text";
  return "Wrenfold: " + command;
}

}  // namespace

// Modifiers keep the order in which the parser lists them; whatever is not ctrl, alt or shift
// falls to the last branch. The parser's exception passes through, and bind relies on that for its
// check.
std::string portal_trigger(const std::string& combination) {
  const auto parsed = support::hotkey_notation::parse(combination);
  std::string trigger;
  for (auto m : parsed.modifiers)
    trigger += m == support::hotkey_notation::ctrl    ? "CTRL+"
               : m == support::hotkey_notation::alt   ? "ALT+"
               : m == support::hotkey_notation::shift ? "SHIFT+"
                                                      : "LOGO+";
  return trigger + support::hotkey_notation::keysym_name(parsed.key);
}

bool global_shortcuts_offered(PortalBus& bus) {
  return bus.interface_version(kGlobalShortcuts) > 0;
}

// Held by shared_ptr so that the handlers can keep weak references: one that runs while
// PortalHotkeys is destroyed either holds the State until it is done or finds it gone and returns.
struct PortalHotkeys::State {
  mutable std::mutex mutex;
  struct Bound {
    std::string combination;
    std::function<void()> press;
    std::string trigger;  // what the desktop assigned, in its words
  };
  // Sorted by name, which gives rebind the same order of commands whatever the order of the bind
  // calls.
  std::map<std::string, Bound> commands;
  std::map<std::string, std::string> told;  // the combination the user was last told had no keys
  std::string session;                      // the current session's handle, "" when none
};

PortalHotkeys::PortalHotkeys(std::shared_ptr<PortalBus> bus, std::function<void(const std::string&)> tell,
                             std::chrono::milliseconds bound)
    : bus_(std::move(bus)), tell_(std::move(tell)), bound_(bound), state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  activated_ = bus_->subscribe(kGlobalShortcuts, "Activated", [weak](GVariant* params) {
    auto state = weak.lock();
    // The type is checked before unpacking because g_variant_get requires a format that matches
    // the value.
    if (!state || !g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    // The & in the format borrows the strings from params: there is nothing to free, but they must
    // not outlive this handler. The timestamp and the options are skipped.
    g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    std::function<void()> press;
    {
      std::lock_guard lock(state->mutex);
      // During a rebinding the old session stays current until the new one is bound, so its
      // presses still count until then.
      if (state->session != session) return;
      auto it = state->commands.find(id);
      if (it == state->commands.end()) return;
      press = it->second.press;
    }
    // Not on the portal's thread: a press may wait for a rebinding, which waits for that thread.
    if (press) std::thread(std::move(press)).detach();
  });
  changed_ = bus_->subscribe(kGlobalShortcuts, "ShortcutsChanged", [weak](GVariant* params) {
    auto state = weak.lock();
    if (!state || !g_variant_is_of_type(params, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
    const gchar* session = nullptr;
    GVariantIter* shortcuts = nullptr;
    // Unpacking an array this way allocates an iterator, which has to be freed on the way out.
    g_variant_get(params, "(&oa(sa{sv}))", &session, &shortcuts);
    std::lock_guard lock(state->mutex);
    const gchar* id = nullptr;
    GVariant* details = nullptr;
    // The session is tested in the loop condition rather than by an early return, so a signal for
    // another session still reaches the free below.
    while (state->session == session && g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &details)) {
      Variant owned(details);
      auto it = state->commands.find(id);
      Variant trigger = lookup(details, "trigger_description");
      // A shortcut without a textual description is stored as "", the value that stands for no
      // keys.
      if (it != state->commands.end())
        it->second.trigger = trigger && g_variant_is_of_type(trigger.get(), G_VARIANT_TYPE_STRING)
                                 ? g_variant_get_string(trigger.get(), nullptr)
                                 : "";
    }
    g_variant_iter_free(shortcuts);
  });
}

PortalHotkeys::~PortalHotkeys() {
  activated_.reset();
  changed_.reset();
  std::string session;
  {
    std::lock_guard lock(state_->mutex);
    // The handle is taken out under the lock, so a handler still running compares against an empty
    // one and drops its signal. The session is then closed with the lock released.
    session.swap(state_->session);
  }
  if (!session.empty()) bus_->close_session(session);
}

// The entry is stored first, since rebind builds the session from the table, and undone if that
// throws. If "voice" has ctrl+alt+v and the desktop refuses ctrl+alt+w, the table holds ctrl+alt+v
// again and the old session stays current.
void PortalHotkeys::bind(const std::string& command, const std::string& combination,
                         std::function<void()> press) {
  (void)portal_trigger(combination);  // an unreadable combination is refused before anything changes
  std::optional<State::Bound> before;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->commands.find(command); it != state_->commands.end()) before = it->second;
    // The old session's keys run the new callback from here on, since both sessions use the
    // command name as the id.
    state_->commands[command] = State::Bound{combination, std::move(press), ""};
  }
  try {
    rebind();
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    if (before)
      state_->commands[command] = *before;
    else
      state_->commands.erase(command);
    throw;
  }
}

// Unlike bind, this does not put the entry back on failure. The old session may then still hold
// the shortcut, but its press finds no command in the table and does nothing.
void PortalHotkeys::unbind(const std::string& command) {
  {
    std::lock_guard lock(state_->mutex);
    // An unknown command returns here, before a session is replaced for nothing.
    if (!state_->commands.erase(command)) return;
  }
  try {
    rebind();
  } catch (const KeyboardError& e) {
    support::log::wrenfold(e.what());
  }
}

std::map<std::string, std::string> PortalHotkeys::assigned() const {
  std::lock_guard lock(state_->mutex);
  std::map<std::string, std::string> out;
  for (auto& [command, bound] : state_->commands) out[command] = bound.trigger;
  return out;
}

void PortalHotkeys::rebind() {
  // A session binds its shortcuts once: every change is a new session with all of them. The old one
  // goes only once the new one is bound, so that a refusal leaves the hotkeys as they were.
  std::string old, session;
  std::map<std::string, std::string> combinations;
  {
    std::lock_guard lock(state_->mutex);
    old = state_->session;
    for (auto& [command, bound] : state_->commands) combinations[command] = bound.combination;
  }
  // With no command left, no new session is made. The handle is cleared before the close, so late
  // signals of the old session are ignored.
  if (combinations.empty()) {
    {
      std::lock_guard lock(state_->mutex);
      state_->session.clear();
    }
    if (!old.empty()) bus_->close_session(old);
    return;
  }
  try {
    // Two names, taken in turn: the new session is made while the old one still runs, and every
    // start binds in the same order, so the session ends up with the same name at every start. KDE
    // files the keys the user assigns under that name.
    const std::string session_token =
        old.ends_with("/wrenfold_hotkeys") ? "wrenfold_hotkeys_b" : "wrenfold_hotkeys";
    // Without an old session the token is wrenfold_hotkeys. The next rebinding sees a handle with
    // that ending and takes wrenfold_hotkeys_b, and the one after that goes back to the first.
    session = bus_->create_session(kGlobalShortcuts, session_token, bound_);
    if (session.empty()) throw PortalError("the desktop's portal made no shortcuts session");
    Variant result = bus_->request(
        kGlobalShortcuts, "BindShortcuts",
        [&](const std::string& token) {
          GVariantBuilder list;
          g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
          for (auto& [command, combination] : combinations) {
            GVariantBuilder details;
            g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&details, "{sv}", "description",
                                  g_variant_new_string(description_of(command).c_str()));
            g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                                  g_variant_new_string(portal_trigger(combination).c_str()));
            g_variant_builder_add(&list, "(s@a{sv})", command.c_str(), g_variant_builder_end(&details));
          }
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          return g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), g_variant_builder_end(&list), "",
                               g_variant_builder_end(&options));
        },
        bound_);
    // A command that the answer leaves out, or lists without a textual description, gets no entry
    // and reads as "" below.
    std::map<std::string, std::string> triggers;
    if (Variant shortcuts = lookup(result.get(), "shortcuts");
        shortcuts && g_variant_is_of_type(shortcuts.get(), G_VARIANT_TYPE("a(sa{sv})"))) {
      GVariantIter iter;
      g_variant_iter_init(&iter, shortcuts.get());
      const gchar* id = nullptr;
      GVariant* details = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        Variant owned(details);
        Variant trigger = lookup(details, "trigger_description");
        if (trigger && g_variant_is_of_type(trigger.get(), G_VARIANT_TYPE_STRING))
          triggers[id] = g_variant_get_string(trigger.get(), nullptr);
      }
    }
    // Collected under the lock but told after it, so that tell_ may call back into this object.
    std::vector<std::string> unassigned;
    {
      std::lock_guard lock(state_->mutex);
      // The session and its triggers change under one lock, so a handler never sees the new
      // session with the old keys.
      state_->session = session;
      // Said once for each combination, not at every rebinding.
      for (auto& [command, bound] : state_->commands) {
        bound.trigger = triggers[command];
        // Assigned keys erase the record, so losing them later is told again. Without keys, a
        // first ctrl+alt+v is told and recorded, the next rebinding with ctrl+alt+v stays silent,
        // and a change to ctrl+alt+w is told.
        if (!bound.trigger.empty())
          state_->told.erase(command);
        else if (state_->told[command] != bound.combination) {
          state_->told[command] = bound.combination;
          unassigned.push_back(command);
        }
      }
    }
    for (auto& command : unassigned) {
      const std::string notice = "The desktop has not given the " + command + " hotkey (" +
                                 combinations[command] + ") any keys yet. Give \"" + description_of(command) +
                                 "\" keys in the desktop's shortcut settings, or bind a key there to the "
                                 "command: wrenfold --run " +
                                 command;
      support::log::wrenfold(notice);
      if (tell_) tell_(notice);
    }
    if (!old.empty()) bus_->close_session(old);
  } catch (const PortalRefused&) {
    // The refused session never became current, so closing it leaves the old one at work.
    if (!session.empty()) bus_->close_session(session);
    throw KeyboardError(
        "The desktop refused Wrenfold's hotkeys. Bind keys in the desktop's shortcut settings to "
        "the commands wrenfold --run correction and wrenfold --run voice instead.");
  } catch (const PortalError& e) {
    if (!session.empty()) bus_->close_session(session);
    throw KeyboardError(std::string("The desktop could not set up Wrenfold's hotkeys (") + e.what() + ").");
  }
}

}  // namespace wf::platform::linux_os::wayland
