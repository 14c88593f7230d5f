// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/card_message.h"

#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/linux/card_protocol.h"

namespace wf::platform::linux_os {

using nlohmann::json;

namespace {

struct DuplicateKey : std::runtime_error {
  DuplicateKey() : std::runtime_error("a key given twice") {}
};

template <typename T>
std::optional<T> whole_number(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  const auto v = it->get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0) return std::nullopt;
    if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
  } else {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(v);
}

std::optional<std::string> text(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<json> parse_card_line(std::string_view line) {
  // One set of keys per open object; a key seen twice in one object ends the parse.
  std::vector<std::set<std::string>> keys;
  auto watch = [&keys](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) throw DuplicateKey();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    json m = json::parse(line.begin(), line.end(), watch, false);
    if (m.is_discarded() || !m.is_object()) return std::nullopt;
    return m;
  } catch (const DuplicateKey&) {
    return std::nullopt;
  }
}

std::optional<CardMessage> read_card_message(const json& m) {
  if (!m.is_object()) return std::nullopt;
  if (m.contains("reply")) {
    auto id = whole_number<std::uint64_t>(m, "reply");
    if (!id) return std::nullopt;
    if (auto e = m.find("error"); e != m.end() && !e->is_string()) return std::nullopt;
    return CardReply{*id, m};
  }
  auto event = text(m, "event");
  if (!event) return std::nullopt;
  if (*event == card_protocol::CLOSED) {
    auto win = whole_number<int>(m, "win");
    if (!win) return std::nullopt;
    return CardClosed{*win};
  }
  if (*event == card_protocol::CALL) {
    auto win = whole_number<int>(m, "win");
    auto call = whole_number<std::uint64_t>(m, "call");
    auto method = text(m, "method");
    auto args = m.find("args");
    if (!win || !call || !method) return std::nullopt;
    json a = json::array();
    if (args != m.end()) {
      if (!args->is_array()) return std::nullopt;
      a = *args;
    }
    return CardCall{*win, *call, std::move(*method), std::move(a)};
  }
  if (*event == card_protocol::SHOWN) {
    auto title = m.contains("title") ? text(m, "title") : std::optional<std::string>(std::string());
    if (!title) return std::nullopt;
    return CardShown{std::move(*title)};
  }
  return CardOther{};
}

}  // namespace wf::platform::linux_os
