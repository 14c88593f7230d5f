// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/hotkeys.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "correction/correction_command.h"
#include "platform/keyboard.h"
#include "platform/services.h"
#include "storage/app_state.h"
#include "support/error_report.h"
#include "support/log.h"
#include "support/threads.h"
#include "voice/voice_query.h"

namespace wf::hotkeys {
namespace {

std::mutex g_registered_mutex;
std::map<std::string, std::string> g_registered;

// Set while the command runs; only the worker started for an accepted press clears it.
std::atomic_flag g_correction_busy;
std::atomic_flag g_voice_busy;

// The callbacks run on the keyboard facility's thread: a test, perhaps a log line, a thread start.
void start_command(std::atomic_flag& busy, const char* refusal, void (*command)()) {
  if (busy.test_and_set()) {
    support::log::wrenfold(refusal);
    correction::show_heard();
    return;
  }
  try {
    support::threads::start_detached(command, [&busy] { busy.clear(); });
  } catch (...) {
    // No worker could be started: nothing runs, so nothing may keep the guard.
    busy.clear();
    support::error_report::report(std::current_exception());
  }
}

}  // namespace

void _register_hotkeys() {
  std::lock_guard lock(g_registered_mutex);
  auto& keyboard = *platform::services().keyboard;
  for (const auto& [command, combination] : g_registered) {
    try {
      keyboard.remove_hotkey(combination);
    } catch (const platform::HotkeyLookupError&) {
    } catch (const platform::KeyboardError&) {
      // A text the facility cannot read is not registered under it either.
    }
  }
  g_registered.clear();

  const std::string check = app_state::store()->hotkey_check();
  const std::string voice = app_state::store()->hotkey_voice();
  // Each combination on its own: one that another program holds must not cost the other command its
  // hotkey. Each is recorded as soon as it is registered, so that the next re-registration removes
  // exactly what is registered.
  const struct {
    const char* command;
    const std::string& combination;
    void (*callback)();
    const char* role;
    const char* name;
  } wanted[] = {{"check", check, &_on_hotkey, "correction", "Correction"},
                {"voice", voice, &_on_voice_hotkey, "voice question", "Voice"}};
  std::string summary, refusals;
  std::vector<std::string> refused;
  for (const auto& w : wanted) {
    try {
      keyboard.add_hotkey(w.combination, w.callback);
    } catch (const platform::KeyboardError& e) {
      refused.push_back(w.combination);
      refusals += (refusals.empty() ? "" : " ") + std::string(w.name) + " hotkey: " + e.what();
      continue;
    }
    g_registered[w.command] = w.combination;
    summary += (summary.empty() ? "" : ", ") + w.combination + " -> " + w.role;
  }
  if (!summary.empty()) support::log::penmoor("Hotkeys: " + summary);
  app_state::store()->set_hotkey_refusal({refusals, refused});
  if (!refused.empty()) throw platform::HotkeysUnavailable(refusals, std::move(refused));
}

void _on_hotkey() {
  start_command(g_correction_busy, "Still processing the previous correction \u2014 ignoring extra press.",
                &correction::handle_correction_hotkey);
}

void _on_voice_hotkey() {
  // A press during a conversation ends it: the user has no other way to stop one.
  if (g_voice_busy.test()) {
    support::log::wrenfold("Voice hotkey pressed again \u2014 ending the conversation.");
    voice_query::_end_conversation();
    return;
  }
  start_command(g_voice_busy, "Still in a voice conversation \u2014 ignoring extra press.",
                &voice_query::handle_voice_check);
}

std::map<std::string, std::string> _registered() {
  std::lock_guard lock(g_registered_mutex);
  return g_registered;
}

bool _correction_busy() {
  return g_correction_busy.test();
}
bool _voice_busy() {
  return g_voice_busy.test();
}

}  // namespace wf::hotkeys
