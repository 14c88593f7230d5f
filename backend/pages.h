// SPDX-License-Identifier: GPL-3.0-or-later
// The HTML pages that the links in the backend's mails open in a browser.
#pragma once
#include <string>

namespace wf::local_backend {

// A whole page with a heading of `title`; `body` is markup.
std::string html_page(const std::string& title, const std::string& body);
// The form that sets a new password with a reset link's token, with the reason a try was refused.
std::string reset_form(const std::string& token, const std::string& problem);

}  // namespace wf::local_backend
