// SPDX-License-Identifier: GPL-3.0-or-later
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

Image heard_image(const Image& image) {
  Image out = image;
  if (out.width <= 0 || out.height <= 0 ||
      out.rgba.size() != static_cast<std::size_t>(out.width) * out.height * 4)
    return out;
  const int w = out.width, h = out.height;
  const double r = std::min(w, h) * 0.26;
  const double ring = std::max(1.0, std::min(w, h) / 22.0);
  const double cx = w - r - ring, cy = h - r - ring;
  // The check: two strokes through points relative to the disc, as wide as a tenth of the icon.
  const double stroke = std::max(1.0, std::min(w, h) / 10.0);
  const double ax = cx - r * 0.5, ay = cy + r * 0.05;   // left end
  const double bx = cx - r * 0.12, by = cy + r * 0.42;  // bottom
  const double ex = cx + r * 0.55, ey = cy - r * 0.38;  // right end
  const auto near_segment = [stroke](double px, double py, double x0, double y0, double x1, double y1) {
    const double dx = x1 - x0, dy = y1 - y0;
    const double t = std::clamp(((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (x0 + t * dx), py - (y0 + t * dy)) <= stroke / 2;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = &out.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      const double px = x + 0.5, py = y + 0.5;
      const double d = std::hypot(px - cx, py - cy);
      if (d <= r) {
        const bool check = near_segment(px, py, ax, ay, bx, by) || near_segment(px, py, bx, by, ex, ey);
        if (check) {
          p[0] = p[1] = p[2] = p[3] = 0xFF;
        } else {
          p[0] = 0x2E, p[1] = 0x9E, p[2] = 0x4F, p[3] = 0xFF;
        }
      } else if (d <= r + ring) {
        p[0] = p[1] = p[2] = p[3] = 0xFF;
      }
    }
  return out;
}

}  // namespace wf::platform
