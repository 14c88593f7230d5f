// SPDX-License-Identifier: GPL-3.0-or-later
// Small desktop services: the default browser and the information message box.
#pragma once
#include <stdexcept>
#include <string>

namespace wf::platform {

// No browser could be started for a web address; carries the reason.
class BrowserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens an http or https address in the default browser, without a shell. Other addresses are
  // refused (returns false). Throws BrowserError when no browser can be started.
  virtual bool open_url(const std::string& url) = 0;
  // An information message box with one OK button; blocks until dismissed. Failures are ignored.
  virtual void show_info_message(const std::string& text, const std::string& caption) = 0;
};

}  // namespace wf::platform
