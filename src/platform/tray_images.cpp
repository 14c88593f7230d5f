// Images drawn for the tray icon's states.
#include <algorithm>
#include <cmath>

#include "platform/tray.h"

namespace wf::platform {

Image listening_image(const Image& image) {
  Image out = image;
  if (out.width <= 0 || out.height <= 0 ||
      out.rgba.size() != static_cast<std::size_t>(out.width) * out.height * 4)
    return out;
  const int w = out.width, h = out.height;
  // The dot: a white ring around a red disc, centred in the lower right quarter.
  const double r = std::min(w, h) * 0.24;
  const double ring = std::max(1.0, std::min(w, h) / 22.0);
  const double cx = w - r - ring, cy = h - r - ring;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = &out.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (d <= r) {
        p[0] = 0xE5, p[1] = 0x39, p[2] = 0x35, p[3] = 0xFF;
      } else if (d <= r + ring) {
        p[0] = p[1] = p[2] = p[3] = 0xFF;
      }
    }
  return out;
}

}  // namespace wf::platform
