// SPDX-License-Identifier: GPL-3.0-or-later
#include "correction/correction_command.h"

#include <mutex>

#include "account/backend_launcher.h"
#include "account/errors.h"
#include "correction/clipboard_utils.h"
#include "correction/llm_correction.h"
#include "correction/never_change.h"
#include "correction/word_diff.h"
#include "storage/app_state.h"
#include "storage/config.h"
#include "support/log.h"
#include "text/text.h"
#include "windows/auth_window.h"
#include "windows/card_frame.h"
#include "windows/popup.h"

namespace wf::correction {
namespace {

constexpr const char* kTitle = "Wrenfold";

std::mutex g_icon_mutex;
std::shared_ptr<platform::TrayIcon> g_icon;

void notify(const std::string& message) {
  _notify_safe(icon_ref().get(), message, kTitle);
}

// Pastes the correction into the window of the capture and puts the user's clipboard text back.
// When that cannot be done safely nothing is pasted, the correction stays on the clipboard and the
// user is told. True when pasted.
bool paste(const clipboard_utils::CapturedSelection& captured, const std::string& corrected,
           clipboard_utils::ClipboardKeeper& keeper) {
  const auto result = clipboard_utils::paste_back(captured, corrected);
  keeper.dismiss();
  if (result == clipboard_utils::PasteResult::pasted) return true;
  notify(clipboard_utils::paste_failure_message(result));
  return false;
}

}  // namespace

std::shared_ptr<platform::TrayIcon> IconRef::get() const {
  std::lock_guard lock(g_icon_mutex);
  return g_icon;
}

void IconRef::set(std::shared_ptr<platform::TrayIcon> icon) {
  std::lock_guard lock(g_icon_mutex);
  g_icon = std::move(icon);
}

IconRef& icon_ref() {
  static IconRef ref;
  return ref;
}

void _notify_safe(const std::shared_ptr<platform::TrayIcon>& icon, const std::string& message,
                  const std::string& title) {
  if (icon) {
    try {
      icon->notify(message, title);
    } catch (...) {
      // A notification that cannot be shown is skipped; the log line below still tells.
    }
  }
  support::log::wrenfold(title + ": " + message);
}

void show_heard() {
  if (auto icon = icon_ref().get()) {
    try {
      icon->show_heard();
    } catch (...) {
    }
  }
}

void handle_correction_hotkey() {
  // In confirm mode a popup is likely to follow: let the toolkit get a page ready from the press on,
  // behind the capture and the request, so the popup opens as soon as the answer is there.
  if (app_state::store()->mode() != app_state::CorrectionMode::automatic) {
    // Nothing is captured or sent (a request counts against the day's limit) for a popup that
    // cannot open; the toolkit has told the user why.
    if (!card_frame::can_open_cards()) return;
    popup::prepare();
  }

  popup::set_missing_audio_notice(
      [](const voice::NoAudioDevice& e) { notify(voice::no_audio_device_text(e.input())); });
  clipboard_utils::CapturedSelection captured;
  try {
    captured = clipboard_utils::get_selected_text(1.5, app_state::store()->hotkey_check());
  } catch (const platform::ClipboardNotKept& e) {
    // The clipboard is as the user left it; nothing was copied or sent.
    notify(e.what());
    return;
  }
  const std::string& selected = captured.text;
  // Every road that ends without a paste-back gives the user's clipboard back, errors included.
  clipboard_utils::ClipboardKeeper keeper(captured);
  if (text::is_blank(selected)) {
    support::log::wrenfold("Nothing selected \u2014 select some text first.");
    show_heard();
    return;
  }
  if (clipboard_utils::holds_nul(selected)) {
    notify(clipboard_utils::kNulSelectionText);
    return;
  }

  std::string corrected;
  bool sign_in = false;
  try {
    corrected = llm_correction::correct_text(selected);
  } catch (const NotSignedIn&) {
    sign_in = true;
  } catch (const NetworkError&) {
    support::log::wrenfold("Could not reach Wrenfold's servers.");
    notify(backend_launcher::no_connection_text(
        "Could not reach Wrenfold's servers. Check your internet connection."));
    return;
  } catch (const UsageLimitExceeded&) {
    support::log::wrenfold("Daily usage limit reached.");
    notify("You've reached today's usage limit.");
    return;
  } catch (const llm_correction::SelectionTooLong& e) {
    const std::string count = std::to_string(e.word_count());
    support::log::wrenfold("Selection too long (" + count + " words).");
    notify("That selection is too long (" + count + " words, max " +
           std::to_string(config::MAX_CORRECTION_WORDS) + "). Try a smaller portion.");
    return;
  } catch (const std::exception& e) {
    support::log::wrenfold(std::string("Correction failed: ") + e.what());
    return;
  }
  if (sign_in) {
    // The window is opened outside the handler; after signing in the user presses the hotkey again.
    support::log::wrenfold("Not signed in \u2014 showing sign-in window.");
    if (!auth_window::show_sign_in()) support::log::wrenfold("Sign-in cancelled.");
    return;
  }

  // Words on the never-change list keep their spelling, whatever the backend answered.
  const word_diff::Correction correction =
      never_change::apply(word_diff::diffed(selected, std::move(corrected)));
  if (text::trim(correction.corrected) == text::trim(selected)) {
    support::log::penmoor("No changes needed.");
    show_heard();
    return;
  }

  const Outcome outcome = put_in_place(
      correction,
      [&](const std::string& text, Outcome how) {
        if (!paste(captured, text, keeper)) return;
        if (how == Outcome::pasted_at_once)
          support::log::penmoor("Replaced:\n  " + selected + "\n->\n  " + text);
        else
          support::log::penmoor("Correction accepted and applied.");
      },
      notify);
  if (outcome == Outcome::rejected) support::log::penmoor("Correction rejected.");
}

Outcome put_in_place(const word_diff::Correction& correction,
                     const std::function<void(const std::string& text, Outcome how)>& paste,
                     const std::function<void(const std::string& message)>& tell) {
  if (app_state::store()->mode() == app_state::CorrectionMode::automatic) {
    paste(correction.corrected, Outcome::pasted_at_once);
    return Outcome::pasted_at_once;
  }
  std::optional<std::string> chosen;
  try {
    chosen = popup::choose_correction(correction);
  } catch (const popup::PopupFailed& e) {
    // Nothing was decided: the text stays as it was, and the clipboard comes back.
    support::log::wrenfold(std::string("Popup failed: ") + e.what());
    tell("The correction window could not be opened, so your text was left as it was. Try again.");
    return Outcome::no_popup;
  }
  if (!chosen) return Outcome::rejected;
  paste(*chosen, Outcome::accepted);
  return Outcome::accepted;
}

}  // namespace wf::correction
