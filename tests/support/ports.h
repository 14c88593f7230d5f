// SPDX-License-Identifier: GPL-3.0-or-later
// Loopback ports for tests.
#pragma once
#include <cstdint>

namespace wf::test {

// A port on 127.0.0.1 on which nothing listens: the kernel picks a free one, which is let go at once
// (so connecting to it is refused, and binding it usually succeeds).
std::uint16_t unused_loopback_port();

}  // namespace wf::test
