// SPDX-License-Identifier: GPL-3.0-or-later
#include "correction/clipboard_utils.h"

#include <chrono>

#include "platform/services.h"
#include "support/hotkey_notation.h"

namespace wf::clipboard_utils {
namespace {

// The paste keystroke's target fetches the clipboard when it handles the keystroke, which a busy
// application may do late. The earlier text goes back no sooner than this after the keystroke ...
constexpr double kRestoreAfterPaste = 0.2;
// ... and, when the platform can tell, only once the pasted text has been fetched, waiting at most
// this long after the keystroke.
constexpr std::chrono::milliseconds kServedBound{3000};
// How long the window manager gets to make the window of the capture active again.
constexpr std::chrono::milliseconds kActivateBound{2000};

void wait(double seconds) {
  platform::services().clock->sleep(seconds);
}

// The clipboard's text; the empty text when it holds none or cannot be read.
std::string _safe_get_clipboard() {
  try {
    return platform::services().clipboard->read_text();
  } catch (const std::exception&) {
    return "";
  }
}

// The waits of one copy: after emptying the clipboard, after releasing the modifiers, and between
// two reads of the clipboard while the copied text is awaited.
struct CopyWaits {
  double after_emptying;
  double after_release;
  double step;
};
// The capture follows the hotkey press: the user's modifiers may still be on their way up.
constexpr CopyWaits kCaptureWaits{0.05, 0.1, 0.05};
// The copy that checks the selection before the paste: the modifiers are long up, and an application
// answers a copy keystroke within a few milliseconds, so the clipboard is read every 5 ms.
constexpr CopyWaits kRecheckWaits{0.0, 0.0, 0.005};
// How long the capture waits for the hotkey's own key to go up before the copy keystroke.
constexpr std::chrono::milliseconds kKeyUpBound{2000};

// The key of a hotkey combination ("d" of "ctrl+alt+d"); empty when there is none or it cannot be
// read.
std::string hotkey_key(const std::string& hotkey) {
  if (hotkey.empty()) return "";
  try {
    return support::hotkey_notation::parse(hotkey).key;
  } catch (const std::exception&) {
    return "";
  }
}

// Empties the clipboard, sends the copy keystroke with the modifiers released, and polls for the
// copied text; "" when none arrives within the time-out. With a key named, the copy keystroke waits
// until that key is up: a held hotkey's key would otherwise repeat without its modifiers once they
// are released, typing itself into the document.
std::string copy_selection(double timeout, const CopyWaits& waits, const std::string& held_key = "") {
  auto& clipboard = *platform::services().clipboard;
  auto& keyboard = *platform::services().keyboard;
  // From here on, any text on the clipboard can only have come from the copy keystroke.
  clipboard.write_text("");
  if (waits.after_emptying > 0) wait(waits.after_emptying);
  if (!held_key.empty()) {
    try {
      keyboard.wait_key_released(held_key, kKeyUpBound);
    } catch (const std::exception&) {
      // A key the facility cannot watch is not waited for.
    }
  }
  // The user is usually still holding the hotkey's modifiers; released, they no longer combine with
  // the copy keystroke.
  for (const char* key : {"ctrl", "alt", "shift"}) {
    try {
      keyboard.release_key(key);
    } catch (const std::exception&) {
      // A key that cannot be released is left as it is; the others still are.
    }
  }
  if (waits.after_release > 0) wait(waits.after_release);
  keyboard.send("ctrl+c");

  // Counted in steps rather than summed seconds, so that a step of 5 ms makes as many reads as the
  // time-out holds.
  const auto steps = static_cast<long>(timeout / waits.step + 1e-9);
  for (long i = 0; i < steps; ++i) {
    wait(waits.step);
    std::string text = _safe_get_clipboard();
    if (!text.empty()) return text;
  }
  return "";
}

std::optional<platform::WindowId> active_window() {
  auto windows = platform::services().windows;
  if (!windows) return std::nullopt;
  try {
    return windows->active_window();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Puts the displaced clipboard back: the kept content when there is some and it goes back, else
// the text.
void put_back(const std::string& text, const std::shared_ptr<const platform::ClipboardContent>& content) {
  auto& clipboard = *platform::services().clipboard;
  if (content && clipboard.restore_content(*content)) return;
  clipboard.write_text(text);
}

// With delete_selection, the selection (known to be there) is deleted first: some applications paste
// at the caret and leave the selection beside the pasted text (Tk on X11).
void paste(const std::string& new_text, const std::optional<std::string>& previous_clipboard,
           const std::shared_ptr<const platform::ClipboardContent>& previous_content,
           bool delete_selection = false) {
  auto& clipboard = *platform::services().clipboard;
  clipboard.write_text(new_text);
  wait(0.05);
  if (delete_selection) platform::services().keyboard->send("delete");
  platform::services().keyboard->send("ctrl+v");
  wait(0.05);
  if (!previous_clipboard) return;
  wait(0.15);
  // Restoring before the target has fetched the pasted text would make it paste the old text.
  const auto elapsed = std::chrono::milliseconds(static_cast<int>(kRestoreAfterPaste * 1000));
  clipboard.wait_until_served(kServedBound - elapsed);
  put_back(*previous_clipboard, previous_content);
}

}  // namespace

CapturedSelection get_selected_text(double timeout, const std::string& hotkey) {
  CapturedSelection out;
  // The window that holds the selection: the paste-back goes there and nowhere else.
  out.window = active_window();
  out.previous_clipboard = _safe_get_clipboard();
  // Everything it holds in every format, text or not (rich text, a list of files, an image), which
  // the capture would otherwise wipe out. What cannot be kept whole ends the command here, before
  // the clipboard is touched.
  out.previous_content = platform::services().clipboard->save_content();
  try {
    out.text = copy_selection(timeout, kCaptureWaits, hotkey_key(hotkey));
  } catch (...) {
    // The clipboard may have been emptied already: what the user had goes back before the error
    // ends the command.
    restore_clipboard(out.previous_clipboard, out.previous_content);
    throw;
  }
  out.left_count = platform::services().clipboard->change_count();
  return out;
}

void replace_selected_text(const std::string& new_text,
                           const std::optional<std::string>& previous_clipboard) {
  paste(new_text, previous_clipboard, nullptr);
}

}  // namespace wf::clipboard_utils

namespace wf::clipboard_utils {

const char* const kNulSelectionText =
    "The selection holds a character Wrenfold cannot paste back (a NUL character), so nothing was "
    "changed.";

bool holds_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

bool still_as_left(const CapturedSelection& captured) {
  auto& clipboard = *platform::services().clipboard;
  std::string now;
  try {
    // Read first: the answer comes after any news of a change of owner that preceded it.
    now = clipboard.read_text();
  } catch (const std::exception&) {
    // Cannot tell: what the capture displaced matters more than a copy that may not exist.
    return true;
  }
  if (now != captured.text) return false;
  const auto count = clipboard.change_count();
  if (!count || !captured.left_count || *count == *captured.left_count) return true;
  // New content with the same text: a clipboard manager that took the copied selection over still
  // holds what the capture left. Over nothing, it is something the user copied (an image, say).
  return !captured.text.empty();
}

bool restore_clipboard(const CapturedSelection& captured) {
  try {
    if (!still_as_left(captured)) return false;
    // Already there (the selection was the clipboard's own text, or nothing over nothing).
    if (!captured.previous_content && captured.text == captured.previous_clipboard) return true;
    put_back(captured.previous_clipboard, captured.previous_content);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void restore_clipboard(const std::string& previous_clipboard,
                       const std::shared_ptr<const platform::ClipboardContent>& previous_content) {
  try {
    // Already there (nothing was copied over an empty clipboard): writing it again would only take
    // the clipboard from its owner.
    if (!previous_content && _safe_get_clipboard() == previous_clipboard) return;
    put_back(previous_clipboard, previous_content);
  } catch (const std::exception&) {
    // Nothing more can be done for it; the command's own outcome stands.
  }
}

namespace {

// What goes back after a paste: what the capture displaced, or, when the user has copied something
// since, that copy.
CapturedSelection displaced_now(const CapturedSelection& captured) {
  if (still_as_left(captured)) return captured;
  CapturedSelection now = captured;
  now.previous_clipboard = _safe_get_clipboard();
  try {
    now.previous_content = platform::services().clipboard->save_content();
  } catch (const platform::ClipboardError&) {
    // Too much to keep: its text at least comes back.
    now.previous_content = nullptr;
  }
  return now;
}

}  // namespace

PasteResult paste_back(const CapturedSelection& captured, const std::string& new_text) {
  const CapturedSelection displaced = displaced_now(captured);
  auto windows = platform::services().windows;
  PasteResult result = PasteResult::pasted;
  if (windows && captured.window) {
    try {
      if (!windows->exists(*captured.window))
        result = PasteResult::window_gone;
      else if (!windows->activate(*captured.window, kActivateBound))
        result =
            windows->exists(*captured.window) ? PasteResult::window_not_active : PasteResult::window_gone;
    } catch (const std::exception&) {
      result = PasteResult::window_not_active;
    }
  }
  // The user may have clicked into the text or selected something else meanwhile: the paste
  // would then land beside the text or replace the wrong words.
  if (result == PasteResult::pasted) {
    std::string copied = copy_selection(1.5, kRecheckWaits);
    // The focus may have moved on after the window became active (a window manager that gives the
    // focus of a window that just closed to yet another window): the copy then went elsewhere, so
    // the window is made active once more and its selection copied again.
    if (copied != captured.text && windows && captured.window && active_window() != captured.window) {
      bool again = false;
      try {
        again = windows->activate(*captured.window, kActivateBound);
      } catch (const std::exception&) {
        again = false;
      }
      if (again) copied = copy_selection(1.5, kRecheckWaits);
    }
    if (copied != captured.text) result = PasteResult::selection_changed;
  }
  if (result != PasteResult::pasted) {
    platform::services().clipboard->write_text(new_text);
    return result;
  }
  paste(new_text, displaced.previous_clipboard, displaced.previous_content, /*delete_selection=*/true);
  return result;
}

std::string paste_failure_message(PasteResult result) {
  switch (result) {
    case PasteResult::pasted:
      return "";
    case PasteResult::window_gone:
      return "The window with your text was closed, so nothing was pasted. The correction is on the "
             "clipboard.";
    case PasteResult::window_not_active:
      return "Could not switch back to the window with your text, so nothing was pasted. The correction is "
             "on the clipboard.";
    case PasteResult::selection_changed:
      return "Your text is no longer selected, so nothing was pasted. The correction is on the clipboard.";
  }
  return "";
}

}  // namespace wf::clipboard_utils
