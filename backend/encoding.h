// SPDX-License-Identifier: GPL-3.0-or-later
// Values as the backend's answers write them: times in seconds and as ISO 8601 text, and base64.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace wf::local_backend {

// Seconds since the epoch.
std::int64_t now_seconds();
// A time as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_time(std::int64_t t);
std::string base64(const std::uint8_t* data, std::size_t n);
// Nothing when the text is not base64 (white space is allowed).
std::optional<std::string> unbase64(const std::string& text);

}  // namespace wf::local_backend
