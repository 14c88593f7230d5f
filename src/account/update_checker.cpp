#include "account/update_checker.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "account/backend.h"
#include "platform/json_input.h"
#include "platform/log.h"
#include "platform/services.h"
#include "storage/config.h"

namespace wf::update_checker {
namespace {

using nlohmann::json;

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// One part of a version: blanks around, an optional sign, decimal digits. A value beyond the range
// of long long is not taken as a version part.
std::optional<long long> parse_part(std::string_view part) {
  part = trim(part);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  if (negative) {
    if (magnitude > 9223372036854775808ull) return std::nullopt;
    return magnitude == 9223372036854775808ull ? std::numeric_limits<long long>::min()
                                               : -static_cast<long long>(magnitude);
  }
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
  return static_cast<long long>(magnitude);
}

std::string text_of(const json& manifest, const char* name) {
  auto it = manifest.find(name);
  if (it == manifest.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();  // a number becomes its decimal text
}

std::string string_of(const json& manifest, const char* name) {
  auto it = manifest.find(name);
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<long long> _parse_version(const std::string& v) {
  std::vector<long long> parts;
  std::string_view rest = trim(v);
  for (;;) {
    const auto dot = rest.find('.');
    const auto part = parse_part(rest.substr(0, dot));
    if (!part) return {0};
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

UpdateResult check_for_update() {
  try {
    const auto response = platform::services().http->send(
        backend::make_request("GET", config::values().UPDATE_CHECK_URL, {}, "", backend::MANIFEST_TIMEOUT));
    platform::raise_for_status(response);
    if (!json_input::nests_within(response.body))
      throw std::runtime_error("the update manifest is nested too deeply");
    const json manifest = json::parse(response.body);
    if (!manifest.is_object()) throw std::runtime_error("the update manifest is not a JSON object");

    UpdateResult result;
    const std::string version(trim(text_of(manifest, "version")));
    const std::string url = string_of(manifest, "url");
    if (version.empty() || url.empty()) return result;
    if (_parse_version(version) > _parse_version(config::APP_VERSION)) {
      result.available = true;
      result.version = version;
      result.url = url;
      result.notes = string_of(manifest, "notes");
    }
    return result;
  } catch (const std::exception& e) {
    log::wrenfold(std::string("Update check failed (non-fatal): ") + e.what());
  } catch (...) {
    log::wrenfold("Update check failed (non-fatal): unknown error");
  }
  return {};
}

}  // namespace wf::update_checker
