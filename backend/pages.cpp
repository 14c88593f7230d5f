// SPDX-License-Identifier: GPL-3.0-or-later
#include "pages.h"

#include "credentials.h"
#include "support/html.h"

namespace wf::local_backend {

// Assembles HTML by joining strings, so escaping decides what may be passed in. The title is
// escaped in both places it appears, while the body goes in as it stands: a caller must escape
// text before it becomes part of the body, as reset_form does.
std::string html_page(const std::string& title, const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + support::html::escape(title) +
         "</title><style>body{font-family:sans-serif;max-width:28em;margin:4em auto;line-height:1.5}"
         "input{display:block;margin:.5em 0;padding:.4em;width:100%}</style></head><body><h1>" +
         support::html::escape(title) + "</h1>" + body + "</body></html>";
}

// An empty problem leaves the alert out. The token travels in a hidden field, escaped because it
// sits inside a quoted attribute.
std::string reset_form(const std::string& token, const std::string& problem) {
  return (problem.empty() ? std::string() : "<p role=\"alert\">" + support::html::escape(problem) + "</p>") +
         "<form method=\"post\" action=\"/auth/v1/verify\"><input type=\"hidden\" name=\"token\" value=\"" +
         support::html::escape(token) + "\"><input type=\"password\" name=\"password\" minlength=\"" +
         std::to_string(kMinPassword) + "\" maxlength=\"" + std::to_string(kMaxPassword) +
         "\" required placeholder=\"New password (at least " + std::to_string(kMinPassword) +
         " characters)\"><input type=\"submit\" value=\"Set password\"></form>";
}

}  // namespace wf::local_backend
