// SPDX-License-Identifier: GPL-3.0-or-later
// The clipboard's Unicode text on Windows (CF_UNICODETEXT, UTF-16 to and from UTF-8). The clipboard
// is opened with a short retry, since other programs hold it open for moments. A write offers its
// text by delayed rendering from a window on a thread of its own, so the moment another program
// fetches it (WM_RENDERFORMAT) is known: wait_until_served reports it, as on Linux. A text that no
// program has asked for within 3 s is put on the clipboard for real, so that it stays there after
// Wrenfold ends. Its writes carry the formats that keep them out of clipboard history and cloud
// sync. save_content keeps every format held in memory (registered ones by name, CF_DIB and CF_DIBV5
// for images, CF_HDROP for files; enhanced metafiles as their bits; other GDI handles are left out),
// 32 MiB and 3 s at most; restore_content puts them back as they were, without an owner window.
#pragma once
#include <memory>
#include <string>
#include <vector>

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
  std::shared_ptr<const ClipboardContent> save_content() override;
  bool restore_content(const ClipboardContent& content) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// How save_content keeps a clipboard format (for the tests): its memory's bytes, an enhanced
// metafile's bits, or not at all (GDI handles and private handles).
enum class SavedFormatKind { memory, enhanced_metafile, skipped };
SavedFormatKind saved_format_kind(unsigned format);
// The registered formats that mark Wrenfold's own writes as passing.
std::vector<std::wstring> transient_format_names();

}  // namespace wf::platform::win32
