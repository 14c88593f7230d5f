// SPDX-License-Identifier: GPL-3.0-or-later
// Small desktop services on Linux: the default browser through GIO (no shell involved) and the
// information message box as a GTK dialog.
#pragma once
#include "platform/desktop.h"

namespace wf::platform::linux_os {

class LinuxDesktop : public Desktop {
 public:
  // Only absolute http and https addresses with a host are opened; anything else is refused.
  bool open_url(const std::string& url) override;
  // A GTK information dialog with one OK button. On the GTK thread, or before any main loop runs,
  // it runs the dialog's own loop; from another thread it hands the dialog to the GTK thread and
  // waits. Without a display it does nothing.
  void show_info_message(const std::string& text, const std::string& caption) override;
};

// Whether open_url accepts the address: http or https, a host, no spaces or control characters.
bool is_web_address(const std::string& url);

}  // namespace wf::platform::linux_os
