// SPDX-License-Identifier: GPL-3.0-or-later
// The clipboard on wlroots and KDE through the data-control protocol, which lets a program without
// a focused window read and own the clipboard: the text, every format kept and given back, the
// count of changes and whether another program fetched the text.
#pragma once
#include <memory>

#include "platform/clipboard.h"
#include "platform/linux/wayland/wayland_connection.h"

namespace wf::platform::linux_os::wayland {

class DataControlClipboard : public Clipboard {
 public:
  // Null when the compositor offers no data control.
  static std::shared_ptr<DataControlClipboard> create(std::shared_ptr<WaylandConnection> connection);
  ~DataControlClipboard() override;

  // Throws ClipboardError when the owner does not hand the text over within a few seconds.
  std::string read_text() override;
  void write_text(const std::string& text) override;
  // True once another program has fetched the last written text; fetches within 25 ms of the
  // write (clipboard managers copying every new content) do not count.
  bool wait_until_served(std::chrono::milliseconds bound) override;
  // Every format offered (at most 256 MB in all), each within 10 s and all within 40 s.
  std::shared_ptr<const ClipboardContent> save_content() override;
  bool restore_content(const ClipboardContent& content) override;
  // Every new content (this process's included) since the clipboard was first seen.
  std::optional<std::uint64_t> change_count() override;

  struct State;

 private:
  explicit DataControlClipboard(std::shared_ptr<State> state);
  // The calls themselves; the public ones turn a lost connection into the clipboard's errors.
  std::string read_text_on_connection();
  void write_text_on_connection(const std::string& text);
  std::shared_ptr<const ClipboardContent> save_content_on_connection();
  bool restore_content_on_connection(const ClipboardContent& content);
  std::shared_ptr<State> state_;
};

}  // namespace wf::platform::linux_os::wayland
