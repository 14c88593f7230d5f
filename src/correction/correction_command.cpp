#include "correction/correction_command.h"

#include <mutex>

#include "account/errors.h"
#include "correction/clipboard_utils.h"
#include "correction/llm_correction.h"
#include "correction/words.h"
#include "platform/log.h"
#include "storage/app_state.h"
#include "storage/config.h"
#include "windows/auth_window.h"
#include "windows/popup.h"

namespace wf::correction {
namespace {

constexpr const char* kTitle = "Wrenfold";

std::mutex g_icon_mutex;
std::shared_ptr<platform::TrayIcon> g_icon;

// Pastes the correction over the selection and puts the user's clipboard text back.
void paste(const std::string& corrected, const std::string& previous_clipboard) {
  clipboard_utils::replace_selected_text(corrected, previous_clipboard);
}

void notify(const std::string& message) {
  _notify_safe(icon_ref().get(), message, kTitle);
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
  log::wrenfold(title + ": " + message);
}

void handle_correction_hotkey() {
  // In confirm mode a popup is likely to follow: let the toolkit get a page ready from the press on,
  // behind the capture and the request, so the popup opens as soon as the answer is there.
  if (app_state::store().correction_mode() != "auto") popup::prepare();

  const auto [selected, previous_clipboard] = clipboard_utils::get_selected_text();
  if (words::is_blank(selected)) {
    log::wrenfold("Nothing selected \u2014 select some text first.");
    return;
  }

  std::string corrected;
  bool sign_in = false;
  try {
    corrected = llm_correction::correct_text(selected);
  } catch (const NotSignedIn&) {
    sign_in = true;
  } catch (const NetworkError&) {
    log::wrenfold("Could not reach Wrenfold's servers.");
    notify("Could not reach Wrenfold's servers. Check your internet connection.");
    return;
  } catch (const UsageLimitExceeded&) {
    log::wrenfold("Daily usage limit reached.");
    notify("You've reached today's usage limit.");
    return;
  } catch (const llm_correction::SelectionTooLong& e) {
    const std::string count = std::to_string(e.word_count());
    log::wrenfold("Selection too long (" + count + " words).");
    notify("That selection is too long (" + count + " words, max " +
           std::to_string(config::MAX_CORRECTION_WORDS) + "). Try a smaller portion.");
    return;
  } catch (const std::exception& e) {
    log::wrenfold(std::string("Correction failed: ") + e.what());
    return;
  }
  if (sign_in) {
    // The window is opened outside the handler; after signing in the user presses the hotkey again.
    log::wrenfold("Not signed in \u2014 showing sign-in window.");
    if (!auth_window::show_sign_in()) log::wrenfold("Sign-in cancelled.");
    return;
  }

  if (words::trim(corrected) == words::trim(selected)) {
    log::penmoor("No changes needed.");
    return;
  }

  if (app_state::store().correction_mode() == "auto") {
    paste(corrected, previous_clipboard);
    log::penmoor("Replaced:\n  " + selected + "\n->\n  " + corrected);
    return;
  }
  if (popup::show_confirmation(selected, corrected)) {
    paste(corrected, previous_clipboard);
    log::penmoor("Correction accepted and applied.");
  } else {
    log::penmoor("Correction rejected.");
  }
}

}  // namespace wf::correction
