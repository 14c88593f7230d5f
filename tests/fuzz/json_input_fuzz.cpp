// SPDX-License-Identifier: GPL-3.0-or-later
// The nesting bound for JSON from outside: for any text the parser takes, nests_within never lets
// deeper nesting through and agrees with the depth the parser sees, and parse_or_discarded gives the
// parser's value exactly when the text nests no deeper than the bound.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/json_input.h"

using nlohmann::json;
namespace ji = wf::support::json_input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = wf::fuzz::as_text(data, size);
  std::size_t depth = 0, deepest = 0;
  const json parsed = json::parse(
      text,
      [&](int, json::parse_event_t event, json&) {
        if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
          deepest = std::max(deepest, ++depth);
        } else if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) {
          --depth;
        }
        return true;
      },
      false);
  const json bounded = ji::parse_or_discarded<json>(text);
  if (parsed.is_discarded()) {
    FUZZ_CHECK(bounded.is_discarded());
    return 0;
  }
  // The parser stops at a NUL byte; the bound reads on, so text after one may only make it stricter.
  const bool exact = text.find('\0') == std::string_view::npos;
  for (std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, ji::MAX_DEPTH}) {
    const bool within = ji::nests_within(text, bound);
    FUZZ_CHECK(!within || deepest <= bound);
    if (exact) FUZZ_CHECK(within == (deepest <= bound));
  }
  if (deepest > ji::MAX_DEPTH)
    FUZZ_CHECK(bounded.is_discarded());
  else if (exact)
    FUZZ_CHECK(!bounded.is_discarded() && bounded == parsed);
  return 0;
}
