// SPDX-License-Identifier: GPL-3.0-or-later
// The HTML escaping: no markup character survives, every ampersand starts one of the five entities,
// and undoing them gives the text back.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/html.h"

namespace {

constexpr std::pair<std::string_view, char> kEntities[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x27;", '\''}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = wf::fuzz::as_text(data, size);
  const std::string escaped = wf::support::html::escape(text);
  std::string appended = "prefix";
  wf::support::html::append_escaped(appended, text);
  FUZZ_CHECK(appended == "prefix" + escaped);

  std::string back;
  for (std::size_t i = 0; i < escaped.size();) {
    const char c = escaped[i];
    FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'');
    if (c != '&') {
      back += c;
      ++i;
      continue;
    }
    bool known = false;
    for (const auto& [entity, ch] : kEntities) {
      if (std::string_view(escaped).substr(i).starts_with(entity)) {
        back += ch;
        i += entity.size();
        known = true;
        break;
      }
    }
    FUZZ_CHECK(known);
  }
  FUZZ_CHECK(back == text);
  return 0;
}
