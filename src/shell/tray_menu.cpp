// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/tray_menu.h"

#include <exception>

#include "account/auth.h"
#include "platform/services.h"
#include "shell/process_exit.h"
#include "shell/update_loop.h"
#include "storage/app_state.h"
#include "storage/paths.h"
#include "support/log.h"
#include "windows/auth_window.h"
#include "windows/settings_window.h"
#include "windows/webview_dispatch.h"

namespace wf::tray_menu {

using platform::MenuItem;
using platform::services;

platform::Image _make_tray_icon_image() {
  auto& tray = *services().tray;
  try {
    return tray.load_image(paths::resource_path("assets/icon.ico"));
  } catch (const std::exception& e) {
    support::log::wrenfold(std::string("Could not load assets/icon.ico (") + e.what() +
                           ") \u2014 using placeholder.");
    return tray.placeholder_icon();
  }
}

std::string _signed_in_label() {
  auto email = auth::get_current_email();
  return "Signed in as " + (email && !email->empty() ? *email : std::string("unknown"));
}

void _open_settings() {
  settings_window::open_settings();
}

void _set_mode(app_state::CorrectionMode mode) {
  app_state::store()->set_mode(mode);
  // A change that could not be saved is undone, and the user told, by the store.
  if (app_state::save()) support::log::penmoor(std::string("Mode set to: ") + app_state::mode_text(mode));
}

void _toggle_voice_auto_fix() {
  const auto store = app_state::store();
  bool on = !store->voice_auto_fix();
  store->set_voice_auto_fix(on);
  if (app_state::save()) support::log::penmoor(std::string("Voice auto-fix offer: ") + (on ? "ON" : "OFF"));
}

void _open_update_url() {
  auto state = update_loop::_update_state();
  if (!state.url || state.url->empty()) return;
  // The address comes from the downloaded manifest: only web addresses are opened.
  try {
    if (!services().desktop->open_url(*state.url))
      support::log::wrenfold("Not opening the update address: it is not an http or https address.");
  } catch (const platform::BrowserError& e) {
    support::log::wrenfold(std::string("Could not open the update address: no browser could be started (") +
                           e.what() + ").");
  }
}

void _sign_out() {
  auth::sign_out();
  support::log::wrenfold("Signed out.");
  if (!auth_window::show_sign_in()) {
    support::log::wrenfold("Sign-in cancelled \u2014 exiting.");
    process_exit::end_process(0);
  }
}

void _quit(platform::TrayIcon& icon) {
  // The icon goes first, then the windows, and the dispatcher is stopped last, from the same
  // dispatched function that destroys them.
  icon.stop();
  webview_dispatch::run([] {
    for (auto& window : services().toolkit->windows()) {
      try {
        window->destroy();
      } catch (...) {
        // Already gone or refusing: the others are still destroyed.
      }
    }
    webview_dispatch::stop();
  });
}

std::shared_ptr<platform::TrayIcon> build_tray_icon() {
  auto fixed = [](std::string text) { return [text] { return text; }; };
  std::vector<MenuItem> menu;
  menu.reserve(12);
  auto add = [&](auto&& label, auto&& action) -> MenuItem& {
    MenuItem m;
    m.label = label;
    if constexpr (!std::is_same_v<std::decay_t<decltype(action)>, std::nullptr_t>)
      m.action = [action](platform::TrayIcon&, const MenuItem&) { action(); };
    menu.push_back(std::move(m));
    return menu.back();
  };

  MenuItem& open = add(fixed("Open settings"), _open_settings);
  open.is_default = true;
  open.visible = [] { return false; };
  add(_signed_in_label, nullptr).enabled = false;
  add(fixed("Sign out"), _sign_out);
  MenuItem& update =
      add([] { return "Update available (v" + update_loop::_update_state().version.value_or("") + ")"; },
          _open_update_url);
  update.visible = [] { return update_loop::_update_state().available; };
  menu.push_back(MenuItem::make_separator());
  MenuItem& auto_mode =
      add(fixed("Auto-replace (silent)"), [] { _set_mode(app_state::CorrectionMode::automatic); });
  auto_mode.radio = true;
  auto_mode.checked = [] { return app_state::store()->mode() == app_state::CorrectionMode::automatic; };
  MenuItem& confirm_mode =
      add(fixed("Confirm before replacing"), [] { _set_mode(app_state::CorrectionMode::confirm); });
  confirm_mode.radio = true;
  confirm_mode.checked = [] { return app_state::store()->mode() == app_state::CorrectionMode::confirm; };
  menu.push_back(MenuItem::make_separator());
  MenuItem& voice = add(fixed("Voice: offer to auto-fix"), _toggle_voice_auto_fix);
  voice.checked = [] { return app_state::store()->voice_auto_fix(); };
  menu.push_back(MenuItem::make_separator());
  add(fixed("Settings..."), _open_settings);
  MenuItem quit;
  quit.label = fixed("Quit");
  quit.action = [](platform::TrayIcon& icon, const MenuItem&) { _quit(icon); };
  menu.push_back(std::move(quit));

  return services().tray->create_icon("Wrenfold", _make_tray_icon_image(), "Wrenfold", std::move(menu));
}

}  // namespace wf::tray_menu
