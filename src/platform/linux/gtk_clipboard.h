// SPDX-License-Identifier: GPL-3.0-or-later
// The X11 CLIPBOARD selection's text through GTK. Every GTK call runs on the GTK thread; the public
// calls may come from any other thread and wait for it (never call them on the GTK thread while it
// must go on serving: reading waits for the clipboard's owner, which may be this process).
#pragma once
#include <memory>

#include "platform/clipboard.h"

namespace wf::platform::linux_os {

class GtkClipboardText : public Clipboard {
 public:
  GtkClipboardText();
  ~GtkClipboardText() override;

  // Throws ClipboardError when called on the GTK thread or when the owner does not answer within
  // a few seconds.
  std::string read_text() override;
  void write_text(const std::string& text) override;
  // True once another application has fetched the text of the last write_text (the get callback
  // of the selection has served it), false when `bound` passes first. Fetches within 25 ms of the
  // write (clipboard managers copying every new owner's text) do not count.
  bool wait_until_served(std::chrono::milliseconds bound) override;
  // Every format the owner offers (at most 256 MB of distinct bytes in all), each answer within
  // 10 s and all within 40 s; nothing when the clipboard is empty. ClipboardNotKept when there is
  // more, or the owner does not answer in time.
  std::shared_ptr<const ClipboardContent> save_content() override;
  // Owns the clipboard with the kept formats, as the earlier owner offered them.
  bool restore_content(const ClipboardContent& content) override;
  // Changes of the clipboard's owner (XFixes) since this object first used the clipboard; absent
  // before that or when the X server cannot tell.
  std::optional<std::uint64_t> change_count() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wf::platform::linux_os
