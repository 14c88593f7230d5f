// SPDX-License-Identifier: GPL-3.0-or-later
// The update manifest and the version comparison. Input starting with 'V' is a list of versions, one
// a line; anything else is a manifest body. The check never throws and reports an update only for a
// newer version with an address; versions parse without throwing and compare as their parts do.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "account/update_checker.h"
#include "fuzz/fuzz_support.h"

namespace uc = wf::update_checker;

namespace {

std::shared_ptr<wf::fuzz::CannedHttp> g_http;

std::string joined(const std::vector<uc::VersionPart>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    if (parts[i].negative) out += '-';
    out += parts[i].digits;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wf::fuzz::quiet_stdout();
  g_http = wf::fuzz::CannedHttp::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = wf::fuzz::as_text(data, size);
  if (!text.starts_with("V")) {
    g_http->answer.status = 200;
    g_http->answer.body = std::string(text);
    const uc::UpdateResult r = uc::check_for_update();
    if (r.available) {
      FUZZ_CHECK(!r.version.empty() && !r.url.empty());
      FUZZ_CHECK(uc::_parse_version(r.version) > uc::_parse_version("1.4.0"));
    } else {
      FUZZ_CHECK(r.version.empty() && r.url.empty() && r.notes.empty());
    }
    return 0;
  }
  std::vector<std::vector<uc::VersionPart>> parsed;
  std::string_view rest = text.substr(1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string v(rest.substr(0, end));
    const auto parts = uc::_parse_version(v);
    FUZZ_CHECK(!parts.empty());
    for (const auto& p : parts) {
      // Digits without leading zeros; zero is never negative.
      FUZZ_CHECK(!p.digits.empty() && (p.digits == "0" || p.digits[0] != '0'));
      FUZZ_CHECK(std::all_of(p.digits.begin(), p.digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
      FUZZ_CHECK(!(p.negative && p.digits == "0"));
    }
    // A version written back from its parts reads as the same parts.
    FUZZ_CHECK(uc::_parse_version(joined(parts)) == parts);
    parsed.push_back(parts);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (std::size_t i = 1; i < parsed.size(); ++i) {
    const bool newer = parsed[i] > parsed[i - 1];
    const bool older = parsed[i] < parsed[i - 1];
    FUZZ_CHECK(!(newer && older));
    FUZZ_CHECK((newer || older) == (parsed[i] != parsed[i - 1]));
  }
  return 0;
}
