// SPDX-License-Identifier: GPL-3.0-or-later
// Which addresses the system opens in the default browser: absolute http and https addresses with
// a host, without spaces or control characters. Checked before any platform hands an address to
// the system, so nothing else (a file, a program, another scheme's handler) is ever started.
#pragma once
#include <string_view>

namespace wf::support {

bool is_web_address(std::string_view url);

}  // namespace wf::support
