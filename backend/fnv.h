// SPDX-License-Identifier: GPL-3.0-or-later
// The FNV-1a hash of a text, which the compiled word data and the mapped model use for their hash
// tables and file names: the values are part of those files, so it never changes.
#pragma once
#include <cstdint>
#include <string_view>

namespace wf::local_backend {

inline std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace wf::local_backend
