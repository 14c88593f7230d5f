// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/gdk_screens.h"

#include <gdk/gdk.h>

namespace wf::platform::linux_os {

std::vector<Screen> gdk_screens() {
  std::vector<Screen> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) throw WindowError("no display");
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&](GdkMonitor* m) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    out.push_back(Screen{r.width, r.height});
  };
  if (primary != nullptr) add(primary);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    // The primary is already in the list when there is one; GDK may name none, and then each
    // monitor is added here.
    if (m != nullptr && m != primary) add(m);
  }
  if (out.empty()) throw WindowError("no screens");
  return out;
}

}  // namespace wf::platform::linux_os
