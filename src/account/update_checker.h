// The update check: fetches the public manifest and compares its version with this build's.
#pragma once
#include <string>
#include <vector>

namespace wf::update_checker {

struct UpdateResult {
  bool available = false;
  std::string version;
  std::string url;
  std::string notes;
};

// "1.4.0" -> {1, 4, 0}; anything that is not such a version -> {0}.
std::vector<long long> _parse_version(const std::string& v);
// Never throws; a failure logs "[Wrenfold] Update check failed (non-fatal): ..." and is not available.
UpdateResult check_for_update();

}  // namespace wf::update_checker
