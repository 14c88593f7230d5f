// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/update_checker.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "account/backend.h"
#include "platform/services.h"
#include "storage/config.h"
#include "support/json_input.h"
#include "support/log.h"
#include "text/text.h"

namespace wf::update_checker {
namespace {

using nlohmann::json;

// One part of a version: blanks around, an optional sign, decimal digits, of any length.
std::optional<VersionPart> parse_part(std::string_view part) {
  part = text::trim(part);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  // Rejects an empty part, so "1..2" or a lone "+" fails. The digits stay text and are not
  // converted to an integer, so no length can overflow.
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // "007" gives first = 2 and digits "7"; "-000" gives npos and the default part, so zero has a
  // single form and the defaulted == agrees with <=>.
  const auto first = part.find_first_not_of('0');
  VersionPart p;
  if (first == std::string_view::npos) return p;  // zero, whatever its sign
  p.negative = negative;
  p.digits = std::string(part.substr(first));
  return p;
}

std::string text_of(const json& manifest, const char* name) {
  auto it = manifest.find(name);
  if (it == manifest.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();  // a number becomes its decimal text
}

// Stricter than text_of: a value of another type counts as absent, so a numeric "url" ends in no
// update.
std::string string_of(const json& manifest, const char* name) {
  auto it = manifest.find(name);
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::strong_ordering VersionPart::operator<=>(const VersionPart& other) const {
  if (negative != other.negative)
    return negative ? std::strong_ordering::less : std::strong_ordering::greater;
  // Same sign: without leading zeros, the longer magnitude is the larger.
  auto magnitude = digits.size() <=> other.digits.size();
  // At equal length, character order is numeric order; "10" against "9" was already settled by
  // length.
  if (magnitude == 0) magnitude = digits.compare(other.digits) <=> 0;
  // Below zero the larger magnitude is the smaller value: -12 against -5 compares greater by
  // length, then is reversed to less.
  return negative ? 0 <=> magnitude : magnitude;
}

std::vector<VersionPart> _parse_version(const std::string& v) {
  std::vector<VersionPart> parts;
  std::string_view rest = text::trim(v);
  for (;;) {
    const auto dot = rest.find('.');
    const auto part = parse_part(rest.substr(0, dot));
    // One bad part discards those already read: "1.4.0-beta" fails at "0-beta" and becomes {0}.
    if (!part) return {VersionPart{}};
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    // After a trailing dot the rest is empty, so "1." fails on the next round.
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

UpdateResult check_for_update() {
  try {
    const auto response = platform::services().http->send(
        backend::make_request("GET", config::values().UPDATE_CHECK_URL, {}, "", backend::MANIFEST_TIMEOUT));
    platform::raise_for_status(response);
    // Must come before the parse, so that a body nested too deeply is refused before a value is
    // built from it.
    if (!support::json_input::nests_within(response.body))
      throw std::runtime_error("the update manifest is nested too deeply");
    const json manifest = json::parse(response.body);
    // find() on an array just reports nothing found, so without this check a malformed manifest
    // would pass unlogged as no update.
    if (!manifest.is_object()) throw std::runtime_error("the update manifest is not a JSON object");

    UpdateResult result;
    const std::string version(text::trim(text_of(manifest, "version")));
    const std::string url = string_of(manifest, "url");
    if (version.empty() || url.empty()) return result;
    // Compared as numbers, 1.10 is newer than 1.9; 1.4.0 also counts as newer than 1.4.
    if (_parse_version(version) > _parse_version(config::APP_VERSION)) {
      result.available = true;
      result.version = version;
      result.url = url;
      result.notes = string_of(manifest, "notes");
    }
    return result;
  } catch (const std::exception& e) {
    support::log::wrenfold(std::string("Update check failed (non-fatal): ") + e.what());
  } catch (...) {
    support::log::wrenfold("Update check failed (non-fatal): unknown error");
  }
  return {};
}

}  // namespace wf::update_checker
