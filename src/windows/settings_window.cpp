// SPDX-License-Identifier: GPL-3.0-or-later
#include "windows/settings_window.h"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/backend_launcher.h"
#include "account/usage.h"
#include "correction/never_change.h"
#include "platform/keyboard.h"
#include "platform/services.h"
#include "storage/app_state.h"
#include "storage/config.h"
#include "storage/start_at_login.h"
#include "support/hotkey_notation.h"
#include "support/log.h"
#include "windows/card_frame.h"
#include "windows/webview_dispatch.h"

namespace wf::settings_window {
namespace {

using nlohmann::json;

constexpr const char* kTitle = "Wrenfold — Settings";
constexpr int kWidth = 400;
constexpr int kHeight = 660;

// True from an accepted open_settings until the window's closed event.
std::atomic<bool> window_open{false};

// A list of texts as a script array literal, each one escaped like any text placed into a script.
std::string script_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ", ";
    out += card_frame::script_string(item);
  }
  return out + "]";
}

json never_change_words() {
  return never_change::list()->words();
}

// Where the language work happens, under the model names: said when it is this computer (the
// offline service answers there, whatever the names say).
std::string models_where(const std::string& base_url) {
  if (!backend_launcher::own_port(base_url)) return {};
  return "<div class=\"model model-where\">All of it runs on this computer: no text leaves it.</div>";
}

std::string render_html() {
  const auto s = app_state::store();
  const std::string start_at_login =
      start_at_login::available() ? (start_at_login::enabled() ? "true" : "false") : "null";
  const auto& cfg = config::values();
  const auto refusal = s->hotkey_refusal();
  return card_frame::render_page("settings.html",
                                 {{"mode", card_frame::script_string(s->correction_mode())},
                                  {"voice_auto_fix", s->voice_auto_fix() ? "true" : "false"},
                                  {"hotkey_check", card_frame::html_escape(s->hotkey_check())},
                                  {"hotkey_voice", card_frame::html_escape(s->hotkey_voice())},
                                  {"llm_model", card_frame::html_escape(cfg.LLM_MODEL)},
                                  {"audio_model", card_frame::html_escape(cfg.AUDIO_MODEL)},
                                  {"models_where", models_where(cfg.SUPABASE_URL)},
                                  {"never_change", script_array(never_change::list()->words())},
                                  {"start_at_login", start_at_login},
                                  {"hotkey_note", card_frame::script_string(refusal.note)},
                                  {"desktop_note", card_frame::html_escape(s->desktop_note())},
                                  {"desktop_note_hidden", s->desktop_note().empty() ? " hidden" : ""},
                                  {"hotkey_unavailable", script_array(refusal.combinations)}});
}

std::string hotkey_value(const std::string& attr) {
  const auto s = app_state::store();
  return attr == "hotkey_check" ? s->hotkey_check() : s->hotkey_voice();
}

void set_hotkey_page_value(platform::Window& window, const std::string& attr, const std::string& value) {
  window.run_script("setHotkeyValue(" + card_frame::script_string(attr) + ", " +
                    card_frame::script_string(value) + ");");
}

// Tells the page which combinations could not be registered and why; an empty text clears it.
void set_hotkey_page_note(platform::Window& window, const std::string& note,
                          const std::vector<std::string>& unavailable) {
  std::string list;
  for (const auto& c : unavailable) list += (list.empty() ? "" : ", ") + card_frame::script_string(c);
  window.run_script("setHotkeyNote(" + card_frame::script_string(note) + ", [" + list + "]);");
}

// Why a recorded combination is not taken for the setting `attr`: empty for Escape alone (the
// recording is cancelled), a message for the page otherwise; nothing when it is taken. A hotkey
// must hold ctrl, alt or windows (a plain key, or shift with one, would take that key from every
// application) and must differ from the other hotkey.
std::optional<std::string> refusal_of(const std::string& attr, const std::string& combo) {
  support::hotkey_notation::Combination c;
  try {
    c = support::hotkey_notation::parse(combo);
  } catch (const platform::KeyboardError& e) {
    return std::string(e.what());
  }
  const unsigned bits = c.modifier_bits();
  if (bits == 0 && (c.key == "esc" || c.key == "escape")) return std::string();
  if ((bits & (support::hotkey_notation::ctrl | support::hotkey_notation::alt |
               support::hotkey_notation::windows)) == 0)
    return combo + " was not taken: a hotkey needs ctrl, alt or windows.";
  const bool check = attr == "hotkey_check";
  const std::string other = check ? app_state::store()->hotkey_voice() : app_state::store()->hotkey_check();
  try {
    const support::hotkey_notation::Combination o = support::hotkey_notation::parse(other);
    if (o.modifier_bits() == bits && o.key == c.key)
      return combo + " is already the " + (check ? "voice question" : "text correction") + " hotkey.";
  } catch (const platform::KeyboardError&) {
    // The other setting holds no readable combination: nothing to clash with.
  }
  return std::nullopt;
}

// Dispatcher task after a hotkey recording ended, with the combination or without one.
void apply_recorded(const std::shared_ptr<card_frame::WindowRef>& ref, const std::string& attr,
                    const std::string& label, const std::optional<std::string>& combo) {
  auto window = ref->get();
  if (!window) return;
  if (!combo) {
    set_hotkey_page_value(*window, attr, hotkey_value(attr));
    return;
  }
  if (auto refusal = refusal_of(attr, *combo)) {
    // The old combination stays; a refusal says why on the page, Escape says nothing.
    set_hotkey_page_value(*window, attr, hotkey_value(attr));
    set_hotkey_page_note(*window, *refusal, {});
    support::log::penmoor(label +
                          " hotkey unchanged: " + (refusal->empty() ? "recording cancelled." : *refusal));
    return;
  }
  const auto s = app_state::store();
  if (attr == "hotkey_check") {
    s->set_hotkey_check(*combo);
  } else {
    s->set_hotkey_voice(*combo);
  }
  if (!s->save()) {
    // Not saved, so not kept: the page shows the combination still in force.
    set_hotkey_page_value(*window, attr, hotkey_value(attr));
    set_hotkey_page_note(*window, "The new combination could not be saved.", {});
    return;
  }
  support::log::penmoor(label + " hotkey set to: " + *combo);
  std::string note;
  std::vector<std::string> unavailable;
  try {
    if (auto hook = s->on_hotkeys_changed()) hook();
  } catch (const platform::HotkeysUnavailable& e) {
    // Every other combination is registered; the page shows which one another program holds.
    support::log::wrenfold(std::string("Hotkey not available: ") + e.what());
    note = e.what();
    unavailable = e.combinations();
  }
  set_hotkey_page_value(*window, attr, *combo);
  set_hotkey_page_note(*window, note, unavailable);
}

// The settings window's bridge object: one per window, holding the window once it exists (never
// cleared afterwards); make_bridge gives its methods.
struct SettingsApi : card_frame::WindowRef {};

platform::Bridge make_bridge(const std::shared_ptr<SettingsApi>& ref) {
  platform::Bridge b;
  b["close"] = [ref](const json&) -> json {
    webview_dispatch::run([ref] { card_frame::destroy_quietly(ref->get()); });
    return nullptr;
  };
  b["drag_by"] = card_frame::drag_by_method(ref);
  b["set_mode"] = [](const json& args) -> json {
    const std::string mode = args.at(0).get<std::string>();
    app_state::store()->set_correction_mode(mode);
    if (app_state::save()) support::log::penmoor("Mode set to: " + mode);
    return app_state::store()->correction_mode();  // the mode in force, which the page then shows
  };
  b["toggle_voice_auto_fix"] = [](const json&) -> json {
    const auto s = app_state::store();
    const bool on = !s->voice_auto_fix();
    s->set_voice_auto_fix(on);
    if (s->save()) support::log::penmoor(std::string("Voice auto-fix offer: ") + (on ? "ON" : "OFF"));
    return s->voice_auto_fix();
  };
  // The one method whose failure (NetworkError) reaches the page.
  b["get_usage_summary"] = [](const json&) -> json { return usage::get_remote_summary(); };
  b["open_upgrade_page"] = [](const json&) -> json {
    if (auto desktop = platform::services().desktop) {
      try {
        if (!desktop->open_url(config::values().WEBSITE_URL + config::DASHBOARD_PATH))
          support::log::wrenfold("Not opening the upgrade page: it is not an http or https address.");
      } catch (const platform::BrowserError& e) {
        support::log::wrenfold(std::string("Could not open the upgrade page: no browser could be started (") +
                               e.what() + ").");
      }
    }
    return nullptr;
  };
  // The never-change list: each answer is the whole list as it now is.
  // Adding answers the list and a note for the page when a word could not be taken.
  b["add_never_change_word"] = [](const json& args) -> json {
    if (!args.is_array() || args.empty() || !args[0].is_string())
      return {{"words", never_change_words()}, {"note", ""}};
    const auto added = never_change::list()->add(args[0].get<std::string>());
    for (const auto& word : added.words) support::log::wrenfold("Never change: added \"" + word + "\"");
    std::string note;
    if (added.over_limit > 0)
      note = "The list is full (" + std::to_string(never_change::kMaxWords) +
             " words). Remove a word to add another.";
    else if (added.too_long > 0)
      note = "That word is too long for the list.";
    if (!note.empty()) support::log::wrenfold("Never change: " + note);
    return {{"words", never_change_words()}, {"note", note}};
  };
  b["remove_never_change_word"] = [](const json& args) -> json {
    if (!args.is_array() || args.empty() || !args[0].is_string()) return never_change_words();
    const std::string word = args[0].get<std::string>();
    if (never_change::list()->remove(word)) support::log::wrenfold("Never change: removed \"" + word + "\"");
    return never_change_words();
  };
  b["toggle_start_at_login"] = [](const json&) -> json {
    return start_at_login::set(!start_at_login::enabled());
  };
  b["record_hotkey"] = [ref](const json& args) -> json {
    const std::string attr = args.at(0).get<std::string>();
    if (attr != "hotkey_check" && attr != "hotkey_voice") return nullptr;
    const std::string label = args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "";
    std::thread([ref, attr, label] {
      std::optional<std::string> combo;
      try {
        combo = platform::services().keyboard->read_combination();
      } catch (const std::exception& ex) {
        support::log::penmoor(std::string("Hotkey capture failed: ") + ex.what());
      }
      webview_dispatch::run([ref, attr, label, combo] { apply_recorded(ref, attr, label, combo); });
    }).detach();
    return nullptr;
  };
  return b;
}

}  // namespace

void open_settings() {
  bool expected = false;
  if (!card_frame::can_open_cards()) return;
  if (!window_open.compare_exchange_strong(expected, true)) return;
  auto ref = std::make_shared<SettingsApi>();
  auto bridge = make_bridge(ref);
  webview_dispatch::run([ref, bridge] {
    std::shared_ptr<platform::Window> window;
    try {
      window = card_frame::create_card_window({kTitle, render_html(), kWidth, kHeight, std::nullopt}, bridge,
                                              *ref);
    } catch (...) {
      // No window, so no closed event will come: let the next request try again.
      window_open = false;
      throw;
    }
    window->on_closed([] { window_open = false; });
  });
}

}  // namespace wf::settings_window
