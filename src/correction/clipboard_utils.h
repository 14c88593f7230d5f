// SPDX-License-Identifier: GPL-3.0-or-later
// Capturing the selection of the foreground application through the clipboard and a synthetic copy
// keystroke, and pasting a replacement over it: into the window that held the selection, and only
// while that selection is still the captured text.
#pragma once
#include <cstdint>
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
  // What the clipboard held before in all its formats (rich text, an image, a list of files beside
  // its text), when the platform could keep it. It goes back instead of previous_clipboard.
  std::shared_ptr<const platform::ClipboardContent> previous_content;
  // The clipboard's change count once the capture was done, when the platform can tell: another
  // count later means something new was put there since.
  std::optional<std::uint64_t> left_count;
};

// What the user is told when a command leaves a selection alone because it holds a NUL character:
// a paste would end the text there.
extern const char* const kNulSelectionText;
bool holds_nul(const std::string& text);

// The selection of the active window. With the hotkey that started the command ("ctrl+alt+d"), the
// copy keystroke waits (at most 2 s) until the hotkey's own key is up. Throws
// platform::ClipboardNotKept, before the clipboard is touched, when what it holds cannot be kept
// whole; the user's clipboard is then as it was.
CapturedSelection get_selected_text(double timeout = 1.5, const std::string& hotkey = "");
// Pastes new_text over the selection, then restores previous_clipboard when given.
void replace_selected_text(const std::string& new_text,
                           const std::optional<std::string>& previous_clipboard = std::nullopt);

// Puts what the capture displaced back on the clipboard (the kept content, else the text); a failure
// is ignored.
void restore_clipboard(const std::string& previous_clipboard,
                       const std::shared_ptr<const platform::ClipboardContent>& previous_content = nullptr);
// The same, but only while the clipboard still holds what the capture left there (the selection, or
// nothing): a copy the user made meanwhile stays. True when the clipboard was given back.
bool restore_clipboard(const CapturedSelection& captured);
// Whether the clipboard still holds what the capture left there.
bool still_as_left(const CapturedSelection& captured);

enum class PasteResult {
  pasted,             // pasted, the previous clipboard text is back
  window_gone,        // the window that held the selection is no longer there
  window_not_active,  // it could not be made the active window again
  selection_changed,  // its selection is no longer the captured text
};

// The paste-back of a command: makes the window of the capture active again, copies its selection
// once more and compares it with the captured text, and only then deletes that selection, pastes
// new_text in its place and puts the previous clipboard back: what the user had before the capture,
// or what the user copied meanwhile. When a check fails nothing is pasted and new_text is left on
// the clipboard for the user in their place.
PasteResult paste_back(const CapturedSelection& captured, const std::string& new_text);
// What the user is told when a paste-back did not paste (empty for pasted).
std::string paste_failure_message(PasteResult result);

// Puts the previous clipboard back when it goes, on every road of a command that ends without a
// paste-back (errors included), unless dismissed. Made from a capture, it does so only while the
// clipboard still holds what the capture left there; made from a text, always.
class ClipboardKeeper {
 public:
  explicit ClipboardKeeper(std::string previous_clipboard,
                           std::shared_ptr<const platform::ClipboardContent> previous_content = nullptr) {
    captured_.previous_clipboard = std::move(previous_clipboard);
    captured_.previous_content = std::move(previous_content);
  }
  explicit ClipboardKeeper(const CapturedSelection& captured) : captured_(captured), guarded_(true) {}
  ~ClipboardKeeper() {
    if (!armed_) return;
    if (guarded_)
      restore_clipboard(captured_);
    else
      restore_clipboard(captured_.previous_clipboard, captured_.previous_content);
  }
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;
  // The road has dealt with the clipboard itself (a paste-back was tried).
  void dismiss() { armed_ = false; }

 private:
  CapturedSelection captured_;
  bool guarded_ = false;
  bool armed_ = true;
};

}  // namespace wf::clipboard_utils
