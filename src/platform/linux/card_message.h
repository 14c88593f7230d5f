// SPDX-License-Identifier: GPL-3.0-or-later
// The messages a card-window process sends to the app, read strictly: a message whose members are
// missing, of the wrong type or given twice is no message, and the app then treats the process as
// ended rather than acting on part of it.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wf::platform::linux_os {

// The answer to the app's request `id`: its "ok" value, or the process's error text.
struct CardReply {
  std::uint64_t id = 0;
  nlohmann::json message;  // the whole reply, as the waiting request reads it
};
// A card window has closed.
struct CardClosed {
  int win = 0;
};
// A page has called a bridge method of its window.
struct CardCall {
  int win = 0;
  std::uint64_t call = 0;
  std::string method;
  nlohmann::json args;  // an array
};
// A card window is on screen.
struct CardShown {
  std::string title;
};
// An event this app does not know: ignored, so a newer card process can say more.
struct CardOther {};

using CardMessage = std::variant<CardReply, CardClosed, CardCall, CardShown, CardOther>;

// One line of the channel as JSON: an object with no key given twice at any depth, else nothing.
std::optional<nlohmann::json> parse_card_line(std::string_view line);

// The message in a parsed line, else nothing.
std::optional<CardMessage> read_card_message(const nlohmann::json& m);

}  // namespace wf::platform::linux_os
