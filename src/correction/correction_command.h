// SPDX-License-Identifier: GPL-3.0-or-later
// The correction command (one press of the correction hotkey), the tray notification helper and
// the holder of the running tray icon.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "correction/word_diff.h"
#include "platform/tray.h"

namespace wf::correction {

// icon_ref: the running tray icon, put there by the start-up sequence; empty until then.
class IconRef {
 public:
  std::shared_ptr<platform::TrayIcon> get() const;
  void set(std::shared_ptr<platform::TrayIcon> icon);
};
IconRef& icon_ref();

void handle_correction_hotkey();

// How a correction went in, or why it did not.
enum class Outcome { pasted_at_once, accepted, rejected, no_popup };
// Puts a correction in place of the selection, as both commands do: at once in auto mode, else the
// text with the changes the user takes in the confirmation popup. `paste` pastes that text (and says
// so); `tell` tells the user that the popup could not be opened, so nothing was decided and the text
// stays as it was.
Outcome put_in_place(const word_diff::Correction& correction,
                     const std::function<void(const std::string& text, Outcome how)>& paste,
                     const std::function<void(const std::string& message)>& tell);
// Shows a tray notification when an icon is given (a failure is ignored) and always logs
// "[Wrenfold] {title}: {message}".
void _notify_safe(const std::shared_ptr<platform::TrayIcon>& icon, const std::string& message,
                  const std::string& title);
// A moment's sign on the tray icon (when there is one) that a press was heard though nothing shows
// on screen: nothing selected, nothing to change, still busy. Failures are ignored.
void show_heard();

}  // namespace wf::correction
