// SPDX-License-Identifier: GPL-3.0-or-later
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace wf::base64 {

std::string encode(std::string_view bytes);
// The decoded bytes, or nothing when the text is not well-formed padded base64.
std::optional<std::string> decode(std::string_view text);

}  // namespace wf::base64
