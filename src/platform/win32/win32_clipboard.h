// The clipboard's Unicode text on Windows (CF_UNICODETEXT, UTF-16 to and from UTF-8). The clipboard
// is opened with a short retry, since other programs hold it open for moments. A write offers its
// text by delayed rendering from a window on a thread of its own, so the moment another program
// fetches it (WM_RENDERFORMAT) is known: wait_until_served reports it, as on Linux. A text that no
// program has asked for within 3 s is put on the clipboard for real, so that it stays there after
// Wrenfold ends (the user's restored clipboard, for one).
#pragma once
#include <memory>

#include "platform/clipboard.h"

namespace wf::platform::win32 {

class Win32Clipboard : public Clipboard {
 public:
  // Throws ClipboardError when the clipboard's window cannot be made.
  Win32Clipboard();
  ~Win32Clipboard() override;
  Win32Clipboard(const Win32Clipboard&) = delete;
  Win32Clipboard& operator=(const Win32Clipboard&) = delete;

  // Throws ClipboardError when the clipboard stays held by another program.
  std::string read_text() override;
  void write_text(const std::string& text) override;
  // True once another program has fetched the text of the last write_text; fetches within 25 ms
  // of the write (clipboard history and managers copying every new owner's text) do not count.
  bool wait_until_served(std::chrono::milliseconds bound) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wf::platform::win32
