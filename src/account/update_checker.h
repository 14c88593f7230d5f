// SPDX-License-Identifier: GPL-3.0-or-later
// The update check: fetches the public manifest and compares its version with this build's.
#pragma once
#include <compare>
#include <string>
#include <vector>

namespace wf::update_checker {

struct UpdateResult {
  bool available = false;
  std::string version;
  std::string url;
  std::string notes;
};

// One part of a version: a whole number of any size, as its sign and its decimal digits without
// leading zeros (zero is "0" and never negative). Ordered by value.
struct VersionPart {
  bool negative = false;
  std::string digits = "0";
  std::strong_ordering operator<=>(const VersionPart& other) const;
  bool operator==(const VersionPart& other) const = default;
};

// "1.4.0" -> {1, 4, 0}; anything that is not such a version -> {0}. Versions compare part by part
// from the left, a shorter one that begins the other being the smaller.
std::vector<VersionPart> _parse_version(const std::string& v);
// Never throws; a failure logs "[Wrenfold] Update check failed (non-fatal): ..." and is not available.
UpdateResult check_for_update();

}  // namespace wf::update_checker
