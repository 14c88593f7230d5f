// SPDX-License-Identifier: GPL-3.0-or-later
// JSON text nested to a chosen depth, for tests of hostile input: nested_arrays(3, "1") is
// "[[[1]]]".
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace wf::test {

inline std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

}  // namespace wf::test
