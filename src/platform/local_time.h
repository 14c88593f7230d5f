// SPDX-License-Identifier: GPL-3.0-or-later
// The calendar time in the user's time zone.
#pragma once
#include <ctime>

namespace wf::platform {

// `t` broken down in the local time zone; thread-safe.
std::tm local_time(std::time_t t);

}  // namespace wf::platform
