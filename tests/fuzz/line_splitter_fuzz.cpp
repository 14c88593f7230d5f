// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP client's line splitter. The first byte seeds where the body breaks into pieces; the rest
// is the body. However it breaks, the lines are those of the whole body: split at "\n", one "\r"
// before it dropped, a last line without an end delivered as it stands.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/line_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view body = wf::fuzz::as_text(data + 1, size - 1);

  std::vector<std::string> expected;
  std::size_t start = 0;
  for (;;) {
    const auto end = body.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < body.size()) expected.emplace_back(body.substr(start));
      break;
    }
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    expected.emplace_back(line);
    start = end + 1;
  }

  std::vector<std::string> got;
  auto collect = [&](std::string_view line) {
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    got.emplace_back(line);
  };
  wf::support::LineSplitter splitter;
  for (std::size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(body.size() - at, (seed >> 16) % 9);
    splitter.feed(body.substr(at, piece), collect);
    at += piece;
  }
  splitter.finish(collect);
  FUZZ_CHECK(got == expected);

  // A line handler that fails leaves its line pending: it comes again with the next piece.
  wf::support::LineSplitter again;
  bool thrown = false;
  std::vector<std::string> second;
  try {
    again.feed(body, [&](std::string_view line) {
      if (!thrown) {
        thrown = true;
        throw std::runtime_error("handler failed");
      }
      second.emplace_back(line);
    });
  } catch (const std::runtime_error&) {
  }
  again.feed("", [&](std::string_view line) { second.emplace_back(line); });
  again.finish([&](std::string_view line) { second.emplace_back(line); });
  FUZZ_CHECK(second == expected);
  return 0;
}
