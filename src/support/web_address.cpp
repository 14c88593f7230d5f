// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/web_address.h"

#include <cctype>
#include <string>

namespace wf::support {

// Accepts an address by cutting it down step by step: scheme, then authority, then host, which
// must not be empty.
bool is_web_address(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops user information up to the last @, so "user@:80" is judged by ":80" and has no host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    // A bracketed host contains colons of its own, so it is handled before the port is cut off;
    // close == 1 means empty brackets.
    if (close == std::string_view::npos || close == 1) return false;
    return close + 1 == host.size() || host[close + 1] == ':';
  }
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

}  // namespace wf::support
