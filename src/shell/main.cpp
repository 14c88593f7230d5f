// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/main.h"

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "account/auth.h"
#include "account/backend_launcher.h"
#include "account/errors.h"
#include "correction/correction_command.h"
#include "platform/keyboard.h"
#include "platform/services.h"
#include "shell/hotkeys.h"
#include "shell/output_redirect.h"
#include "shell/process_exit.h"
#include "shell/tray_menu.h"
#include "shell/update_loop.h"
#include "storage/app_state.h"
#include "storage/paths.h"
#include "storage/start_at_login.h"
#include "support/error_report.h"
#include "support/log.h"
#include "support/threads.h"
#include "voice/voice.h"
#include "windows/auth_window.h"
#include "windows/card_frame.h"
#include "windows/popup.h"
#include "windows/webview_dispatch.h"

namespace wf::shell {

using platform::services;

namespace {

struct Notice {
  std::string message;
  std::string title;
};

// Tells the user about a start-up problem that the program handles: a log line now, a notification
// through the tray icon once it runs. Nothing goes to standard error: that is for errors nothing
// handles.
void tell_user(std::vector<Notice>& notices, std::string message, std::string title) {
  support::log::wrenfold(title + ": " + message);
  notices.push_back({std::move(message), std::move(title)});
}

}  // namespace

void _startup_sequence() {
  std::vector<Notice> notices;
  try {
    // 1. The sign-in gate.
    bool signed_in = false;
    try {
      signed_in = auth::is_signed_in();
    } catch (const NetworkError&) {
      // A stored session whose refresh cannot reach the service. The session stays stored and is
      // refreshed again on the next use, so the program starts as signed in and works once the
      // connection is back.
      signed_in = true;
      tell_user(notices,
                backend_launcher::no_connection_text(
                    "Could not reach the Wrenfold service to check your sign-in.") +
                    " Wrenfold is running and will try again when you use it.",
                "No connection");
    }
    if (!signed_in) {
      // Without card windows there is no way to sign in: the user has been told why, and the
      // program ends as one that could not start.
      if (!card_frame::can_open_cards()) {
        support::log::wrenfold("The sign-in window cannot open \u2014 exiting.");
        process_exit::end_process(1);
      }
      support::log::wrenfold("Not signed in \u2014 showing sign-in window.");
      if (!auth_window::show_sign_in()) {
        support::log::wrenfold("Sign-in cancelled \u2014 exiting.");
        process_exit::end_process(0);
      }
    }
    // 2.
    auto email = auth::get_current_email();
    support::log::wrenfold("Signed in as " + (email && !email->empty() ? *email : std::string("unknown")));
    // 3. and 4.
    app_state::store()->set_on_hotkeys_changed(hotkeys::_register_hotkeys);
    app_state::store()->set_on_save_failed([](const std::string& message) {
      correction::_notify_safe(correction::icon_ref().get(), message, "Settings not saved");
    });
    try {
      hotkeys::_register_hotkeys();
    } catch (const platform::KeyboardError& e) {
      // The program stays usable: the tray icon comes up and the settings window can record
      // another combination, which registers both hotkeys again.
      tell_user(notices, std::string(e.what()) + " Choose another combination in Settings.",
                "Hotkey not available");
    }
    // 5. and 6.
    support::log::wrenfold("Running.");
    start_at_login::apply_default();
    support::log::wrenfold("Mode: " + app_state::store()->correction_mode() +
                           " (change anytime from the tray icon)");
    // 7.
    auto icon = tray_menu::build_tray_icon();
    correction::icon_ref().set(icon);
    icon->run_detached();
    for (const auto& n : notices) {
      try {
        icon->notify(n.message, n.title);
      } catch (...) {
      }
    }
    // 8.
    support::threads::start_detached([icon] { update_loop::_check_for_updates_loop(icon); });
  } catch (const std::exception& e) {
    // Anything else leaves the program without a way for the user to reach it: say so and end.
    support::error_report::report(std::current_exception());
    if (services().desktop)
      services().desktop->show_info_message(std::string("Wrenfold could not start: ") + e.what(), "Wrenfold");
    process_exit::end_process(1);
  }
}

int main(const std::function<void()>& start_desktop) {
  auto& s = services();
  // 1. One instance only, before anything reaches for the display: a second start needs none.
  if (!paths::acquire_single_instance_lock()) {
    support::log::wrenfold("Already running \u2014 exiting.");
    try {
      if (s.desktop)
        s.desktop->show_info_message("Wrenfold is already running \u2014 check your system tray.",
                                     "Wrenfold");
    } catch (...) {
    }
    return 0;
  }
  // The data folder holds the settings, the session and the packaged build's log: without it the
  // program cannot run. Said in words, not as a crash.
  try {
    paths::get_app_data_dir();
  } catch (const std::exception& e) {
    const std::string text = std::string("Wrenfold cannot use its data folder: ") + e.what();
    support::log::error_text(text + "\n");
    try {
      if (s.desktop) s.desktop->show_info_message(text, "Wrenfold");
    } catch (...) {
    }
    return 1;
  }
  // The offline service, when the backend address is this machine's: started now, in the background,
  // while the desktop comes up; every request to it waits for the start. Stopped at the end if the
  // app started it.
  backend_launcher::install();
  process_exit::set_before_exit(backend_launcher::stop);
  // "Hear it" in the confirmation popup speaks with the voice of the conversation.
  popup::set_speech(voice::speak);
  // 2. and 3.
  try {
    output_redirect::_redirect_output_when_packaged();
  } catch (const std::exception&) {
    // Without its log file the packaged build would run without any trace: it stops here.
    support::error_report::report(std::current_exception());
    return 1;
  }
  app_state::load();
  backend_launcher::start_in_background();
  // The desktop services: the GUI toolkit, the tray, the keyboard facility.
  try {
    if (start_desktop) start_desktop();
  } catch (const std::exception& e) {
    support::log::error_text(std::string("Wrenfold cannot start on this desktop: ") + e.what() + "\n");
    return 1;
  }
  // 4. The keep-alive window keeps the GUI loop alive between card windows. It has no page, so no
  // web process runs while no card window is open.
  platform::WindowSpec keep_alive;
  keep_alive.title = "keepalive";
  keep_alive.width = 1;
  keep_alive.height = 1;
  s.toolkit->create_window(keep_alive, {});
  // 5.
  s.toolkit->run([] { webview_dispatch::dispatcher_entry(_startup_sequence); });
  return 0;
}

}  // namespace wf::shell
