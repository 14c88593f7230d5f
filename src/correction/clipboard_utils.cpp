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

}  // namespace

CapturedSelection get_selected_text(double timeout) {
  auto& clipboard = *platform::services().clipboard;
  auto& keyboard = *platform::services().keyboard;

  CapturedSelection out;
  out.previous_clipboard = _safe_get_clipboard();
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
    if (!text.empty()) {
      out.text = std::move(text);
      return out;
    }
  }
  return out;
}

void replace_selected_text(const std::string& new_text,
                           const std::optional<std::string>& previous_clipboard) {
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
  clipboard.write_text(*previous_clipboard);
}

}  // namespace wf::clipboard_utils
