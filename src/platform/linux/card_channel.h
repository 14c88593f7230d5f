// SPDX-License-Identifier: GPL-3.0-or-later
// One end of the connection between the app and its card-window process: JSON messages, one per
// line, over a stream socket. Sending is safe from any thread; one thread reads.
#pragma once
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/toolkit.h"

namespace wf::platform::linux_os {

class CardChannel {
 public:
  explicit CardChannel(int fd);  // takes the descriptor over
  ~CardChannel();
  CardChannel(const CardChannel&) = delete;
  CardChannel& operator=(const CardChannel&) = delete;

  // Sends one message; false once the other end has gone.
  bool send(const nlohmann::json& message);
  // The longest line taken: pages and their texts are far shorter.
  static constexpr std::size_t kMaxLine = 64u << 20;

  // The next message; nothing once the other end has gone, or sent something that is no message
  // (not a JSON object, a key given twice, a line past kMaxLine).
  std::optional<nlohmann::json> receive();
  // The last receive() ended on something that is no message (rather than on the other end's close).
  bool malformed() const { return malformed_; }
  // Stops both directions: a blocked receive() on either end returns nothing.
  void shut_down();

 private:
  int fd_;
  std::mutex send_mutex_;
  std::string buffer_;  // read side only
  bool malformed_ = false;
};

}  // namespace wf::platform::linux_os

namespace wf::platform::linux_os {

// A window's description as carried over the channel.
nlohmann::json spec_to_json(const WindowSpec& desc);
WindowSpec spec_from_json(const nlohmann::json& j);

}  // namespace wf::platform::linux_os
