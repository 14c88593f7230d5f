// Capturing the selection of the foreground application through the clipboard and a synthetic copy
// keystroke, and pasting a replacement over it.
#pragma once
#include <optional>
#include <string>

namespace wf::clipboard_utils {

struct CapturedSelection {
  std::string text;                // what the copy keystroke put on the clipboard; "" when nothing
  std::string previous_clipboard;  // what the clipboard held before; "" when no text
};

CapturedSelection get_selected_text(double timeout = 1.5);
// Pastes new_text over the selection, then restores previous_clipboard when given.
void replace_selected_text(const std::string& new_text,
                           const std::optional<std::string>& previous_clipboard = std::nullopt);

}  // namespace wf::clipboard_utils
