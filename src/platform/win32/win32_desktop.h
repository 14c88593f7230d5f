// SPDX-License-Identifier: GPL-3.0-or-later
// Small desktop services on Windows: the default browser through ShellExecuteW (no command line
// is built) and the information message box MessageBoxW.
#pragma once
#include "platform/desktop.h"

namespace wf::platform::win32 {

class Win32Desktop : public Desktop {
 public:
  // Only absolute http and https addresses with a host (support/web_address.h) are opened.
  bool open_url(const std::string& url) override;
  // MessageBoxW with no owner, MB_OK | MB_ICONINFORMATION (64); a failure is ignored.
  void show_info_message(const std::string& text, const std::string& caption) override;
};

}  // namespace wf::platform::win32
