// SPDX-License-Identifier: GPL-3.0-or-later
// The screens as GDK sees them, the primary first (GTK thread only). Throws WindowError when there
// are none or no display.
#pragma once
#include <vector>

#include "platform/toolkit.h"

namespace wf::platform::linux_os {

std::vector<Screen> gdk_screens();

}  // namespace wf::platform::linux_os
