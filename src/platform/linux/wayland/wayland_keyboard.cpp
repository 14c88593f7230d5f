// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/wayland_keyboard.h"

#include <map>
#include <mutex>

#include "support/hotkey_notation.h"

namespace wf::platform::linux_os::wayland {

// Keeps the hotkeys by combination and brings a press to its callback, whether it comes from the
// hotkey source or from run_command. add_hotkey turns the combination into a command, binds that
// at the source and stores the callback; both press paths look it up by command under the mutex.
// Synthetic keys go straight to the injector.
struct WaylandKeyboard::State {
  std::shared_ptr<KeyInjector> injector;
  std::shared_ptr<HotkeySource> source;
  CommandOfCombination command_of;
  std::mutex mutex;
  struct Hotkey {
    std::string command;
    std::function<void()> callback;
  };
  std::map<std::string, Hotkey> hotkeys;  // by combination as registered
};

WaylandKeyboard::WaylandKeyboard(std::shared_ptr<KeyInjector> injector, std::shared_ptr<HotkeySource> source,
                                 CommandOfCombination command_of)
    : state_(std::make_shared<State>()) {
  state_->injector = std::move(injector);
  state_->source = std::move(source);
  state_->command_of = std::move(command_of);
}

WaylandKeyboard::~WaylandKeyboard() = default;

void WaylandKeyboard::add_hotkey(const std::string& combination, std::function<void()> callback) {
  support::hotkey_notation::parse(combination);  // throws KeyboardError for a text that is no combination
  // Without a lookup function no combination has a command, so each is refused below.
  auto command = state_->command_of ? state_->command_of(combination) : std::nullopt;
  if (!command) throw KeyboardError("\"" + combination + "\" starts no Wrenfold command.");
  std::lock_guard lock(state_->mutex);
  // Presses are looked up by command alone, so two combinations for one command could not be told
  // apart.
  for (const auto& [c, h] : state_->hotkeys)
    if (h.command == *command) throw KeyboardError("The " + *command + " command already has a hotkey.");
  if (state_->source) {
    // State owns the source; a strong pointer in a callback that the source keeps would be a cycle
    // that never frees either.
    std::weak_ptr<State> weak = state_;
    state_->source->bind(*command, combination, [weak, name = *command] {
      if (auto s = weak.lock()) {
        std::function<void()> callback;
        {
          std::lock_guard lock(s->mutex);
          for (const auto& [c, h] : s->hotkeys)
            if (h.command == name) callback = h.callback;
        }
        // Called after the lock is released, so the callback may itself add or remove hotkeys.
        if (callback) callback();
      }
    });
  }
  // Stored after bind, so a bind that throws leaves no entry behind.
  state_->hotkeys[combination] = {*command, std::move(callback)};
}

void WaylandKeyboard::remove_hotkey(const std::string& combination) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->hotkeys.find(combination);
  if (it == state_->hotkeys.end())
    throw HotkeyLookupError("No hotkey is registered as \"" + combination + "\".");
  // Unbinding comes first because it needs the command stored in the entry that is then erased.
  if (state_->source) state_->source->unbind(it->second.command);
  state_->hotkeys.erase(it);
}

bool WaylandKeyboard::run_command(const std::string& command) {
  std::function<void()> callback;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [c, h] : state_->hotkeys)
      if (h.command == command) callback = h.callback;
  }
  if (!callback) return false;
  callback();
  return true;
}

void WaylandKeyboard::release_key(const std::string& name) {
  // Without an injector nothing was pressed through this object, so there is nothing to release;
  // send throws in the same case.
  if (!state_->injector) return;
  state_->injector->release_key(name);
}

void WaylandKeyboard::send(const std::string& combination) {
  if (!state_->injector) throw KeyboardError("This Wayland desktop lets Wrenfold send no keys.");
  state_->injector->send(combination);
}

std::string WaylandKeyboard::read_combination() {
  throw KeyboardError(
      "Wayland lets no program read the keys pressed in other windows, so the combination cannot be "
      "recorded here. Bind \"wrenfold --run correction\" or \"wrenfold --run voice\" to it in the "
      "desktop's keyboard settings instead.");
}

}  // namespace wf::platform::linux_os::wayland
