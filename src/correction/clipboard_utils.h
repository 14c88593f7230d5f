// Capturing the selection of the foreground application through the clipboard and a synthetic copy
// keystroke, and pasting a replacement over it: into the window that held the selection, and only
// while that selection is still the captured text.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "platform/clipboard.h"
#include "platform/window_focus.h"

namespace wf::clipboard_utils {

struct CapturedSelection {
  std::string text;                          // what the copy keystroke put on the clipboard; "" when nothing
  std::string previous_clipboard;            // what the clipboard held before; "" when no text
  std::optional<platform::WindowId> window;  // the active window at the capture, when known
  // When the clipboard held no text (an image, a list of files): that content in all its formats,
  // when the platform could keep it. It goes back instead of the empty text.
  std::shared_ptr<const platform::ClipboardContent> previous_content;
};

// The selection of the active window. With the hotkey that started the command ("ctrl+alt+d"), the
// copy keystroke waits (at most 2 s) until the hotkey's own key is up.
CapturedSelection get_selected_text(double timeout = 1.5, const std::string& hotkey = "");
// Pastes new_text over the selection, then restores previous_clipboard when given.
void replace_selected_text(const std::string& new_text,
                           const std::optional<std::string>& previous_clipboard = std::nullopt);

// Puts what the capture displaced back on the clipboard (the kept content, else the text); a failure
// is ignored.
void restore_clipboard(const std::string& previous_clipboard,
                       const std::shared_ptr<const platform::ClipboardContent>& previous_content = nullptr);

enum class PasteResult {
  pasted,             // pasted, the previous clipboard text is back
  window_gone,        // the window that held the selection is no longer there
  window_not_active,  // it could not be made the active window again
  selection_changed,  // its selection is no longer the captured text
};

// The paste-back of a command: makes the window of the capture active again, copies its selection
// once more and compares it with the captured text, and only then deletes that selection, pastes
// new_text in its place and puts the previous clipboard text back. When a check fails nothing is pasted and
// new_text is left on the clipboard for the user.
PasteResult paste_back(const CapturedSelection& captured, const std::string& new_text);
// What the user is told when a paste-back did not paste (empty for pasted).
std::string paste_failure_message(PasteResult result);

// Puts the previous clipboard text back when it goes, on every road of a command that ends
// without a paste-back (errors included), unless dismissed.
class ClipboardKeeper {
 public:
  explicit ClipboardKeeper(std::string previous_clipboard,
                           std::shared_ptr<const platform::ClipboardContent> previous_content = nullptr)
      : previous_(std::move(previous_clipboard)), content_(std::move(previous_content)) {}
  explicit ClipboardKeeper(const CapturedSelection& captured)
      : ClipboardKeeper(captured.previous_clipboard, captured.previous_content) {}
  ~ClipboardKeeper() {
    if (armed_) restore_clipboard(previous_, content_);
  }
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;
  // The road has dealt with the clipboard itself (a paste-back was tried).
  void dismiss() { armed_ = false; }

 private:
  std::string previous_;
  std::shared_ptr<const platform::ClipboardContent> content_;
  bool armed_ = true;
};

}  // namespace wf::clipboard_utils
