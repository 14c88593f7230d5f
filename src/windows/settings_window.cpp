#include "windows/settings_window.h"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/usage.h"
#include "correction/never_change.h"
#include "platform/log.h"
#include "platform/services.h"
#include "shell/webview_dispatch.h"
#include "storage/app_state.h"
#include "storage/config.h"
#include "storage/start_at_login.h"
#include "windows/card_frame.h"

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
  return never_change::list().words();
}

std::string render_html() {
  auto& s = app_state::store();
  const std::string start_at_login =
      start_at_login::available() ? (start_at_login::enabled() ? "true" : "false") : "null";
  const auto& cfg = config::values();
  return card_frame::render_page("settings.html",
                                 {{"mode", card_frame::script_string(s.correction_mode())},
                                  {"voice_auto_fix", s.voice_auto_fix() ? "true" : "false"},
                                  {"hotkey_check", card_frame::html_escape(s.hotkey_check())},
                                  {"hotkey_voice", card_frame::html_escape(s.hotkey_voice())},
                                  {"llm_model", card_frame::html_escape(cfg.LLM_MODEL)},
                                  {"audio_model", card_frame::html_escape(cfg.AUDIO_MODEL)},
                                  {"never_change", script_array(never_change::list().words())},
                                  {"start_at_login", start_at_login}});
}

std::string hotkey_value(const std::string& attr) {
  auto& s = app_state::store();
  return attr == "hotkey_check" ? s.hotkey_check() : s.hotkey_voice();
}

void set_hotkey_page_value(platform::Window& window, const std::string& attr, const std::string& value) {
  window.run_script("setHotkeyValue(" + card_frame::script_string(attr) + ", " +
                    card_frame::script_string(value) + ");");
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
  auto& s = app_state::store();
  if (attr == "hotkey_check") {
    s.set_hotkey_check(*combo);
  } else {
    s.set_hotkey_voice(*combo);
  }
  s.save();
  log::penmoor(label + " hotkey set to: " + *combo);
  if (auto hook = s.on_hotkeys_changed()) hook();
  set_hotkey_page_value(*window, attr, *combo);
}

platform::Bridge make_bridge(const std::shared_ptr<card_frame::WindowRef>& ref) {
  platform::Bridge b;
  b["close"] = [ref](const json&) -> json {
    webview_dispatch::run([ref] { card_frame::destroy_quietly(ref->get()); });
    return nullptr;
  };
  b["drag_by"] = card_frame::drag_by_method(ref);
  b["set_mode"] = [](const json& args) -> json {
    const std::string mode = args.at(0).get<std::string>();
    app_state::store().set_correction_mode(mode);
    app_state::save();
    log::penmoor("Mode set to: " + mode);
    return nullptr;
  };
  b["toggle_voice_auto_fix"] = [](const json&) -> json {
    auto& s = app_state::store();
    const bool on = !s.voice_auto_fix();
    s.set_voice_auto_fix(on);
    s.save();
    log::penmoor(std::string("Voice auto-fix offer: ") + (on ? "ON" : "OFF"));
    return on;
  };
  // The one method whose failure (NetworkError) reaches the page.
  b["get_usage_summary"] = [](const json&) -> json { return usage::get_remote_summary(); };
  b["open_upgrade_page"] = [](const json&) -> json {
    if (auto desktop = platform::services().desktop)
      desktop->open_url(config::values().WEBSITE_URL + config::DASHBOARD_PATH);
    return nullptr;
  };
  // The never-change list: each answer is the whole list as it now is.
  b["add_never_change_word"] = [](const json& args) -> json {
    if (!args.is_array() || args.empty() || !args[0].is_string()) return never_change_words();
    for (const auto& word : never_change::list().add(args[0].get<std::string>()))
      log::wrenfold("Never change: added \"" + word + "\"");
    return never_change_words();
  };
  b["remove_never_change_word"] = [](const json& args) -> json {
    if (!args.is_array() || args.empty() || !args[0].is_string()) return never_change_words();
    const std::string word = args[0].get<std::string>();
    if (never_change::list().remove(word)) log::wrenfold("Never change: removed \"" + word + "\"");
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
        log::penmoor(std::string("Hotkey capture failed: ") + ex.what());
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
  if (!window_open.compare_exchange_strong(expected, true)) return;
  auto ref = std::make_shared<card_frame::WindowRef>();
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
