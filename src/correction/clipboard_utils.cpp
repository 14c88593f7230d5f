#include "correction/clipboard_utils.h"

#include <chrono>

#include "platform/services.h"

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

// Empties the clipboard, sends the copy keystroke with the modifiers released, and polls for the
// copied text; "" when none arrives within the time-out.
std::string copy_selection(double timeout) {
  auto& clipboard = *platform::services().clipboard;
  auto& keyboard = *platform::services().keyboard;
  // From here on, any text on the clipboard can only have come from the copy keystroke.
  clipboard.write_text("");
  wait(0.05);
  // The user is usually still holding the hotkey's modifiers; released, they no longer combine with
  // the copy keystroke.
  for (const char* key : {"ctrl", "alt", "shift"}) {
    try {
      keyboard.release_key(key);
    } catch (const std::exception&) {
      // A key that cannot be released is left as it is; the others still are.
    }
  }
  wait(0.1);
  keyboard.send("ctrl+c");

  const double step = 0.05;
  double waited = 0.0;
  while (waited < timeout) {
    wait(step);
    waited += step;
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

void paste(const std::string& new_text, const std::optional<std::string>& previous_clipboard,
           const std::shared_ptr<const platform::ClipboardContent>& previous_content) {
  auto& clipboard = *platform::services().clipboard;
  clipboard.write_text(new_text);
  wait(0.05);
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

CapturedSelection get_selected_text(double timeout) {
  CapturedSelection out;
  // The window that holds the selection: the paste-back goes there and nowhere else.
  out.window = active_window();
  out.previous_clipboard = _safe_get_clipboard();
  // Everything it holds in every format, text or not (rich text, a list of files, an image), which
  // the capture would otherwise wipe out. What cannot be kept whole ends the command here, before
  // the clipboard is touched.
  out.previous_content = platform::services().clipboard->save_content();
  try {
    out.text = copy_selection(timeout);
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
  if (result == PasteResult::pasted && copy_selection(1.5) != captured.text)
    result = PasteResult::selection_changed;
  if (result != PasteResult::pasted) {
    platform::services().clipboard->write_text(new_text);
    return result;
  }
  paste(new_text, displaced.previous_clipboard, displaced.previous_content);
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
