// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/card_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/card_message.h"

namespace wf::platform::linux_os {

// Moves JSON messages across a stream socket and converts window descriptions to and from JSON.
// send() writes a whole line under a lock, so lines from several threads do not mix. receive()
// collects bytes in buffer_ until a line break and keeps what follows for the next call; it takes
// no lock.
CardChannel::CardChannel(int fd) : fd_(fd) {}

CardChannel::~CardChannel() {
  if (fd_ >= 0) ::close(fd_);
}

bool CardChannel::send(const nlohmann::json& message) {
  // Text that is not UTF-8 is carried with replacement characters rather than refused.
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';  // a dumped JSON text holds no raw line break
  std::lock_guard lock(send_mutex_);
  std::size_t done = 0;
  while (done < line.size()) {
    // The socket may take only part of a line: if 60 of 100 bytes go, the next round offers the
    // other 40. MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<nlohmann::json> CardChannel::receive() {
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      auto message = parse_card_line(std::string_view(buffer_).substr(0, end));
      // Erased only after parsing, which reads the line in place.
      buffer_.erase(0, end + 1);
      if (!message) malformed_ = true;
      return message;
    }
    // A line longer than any message: the other end is not speaking this protocol.
    if (buffer_.size() > kMaxLine) {
      malformed_ = true;
      return std::nullopt;
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the other end closed; a half-received line is dropped and does not count as
    // malformed.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void CardChannel::shut_down() {
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace wf::platform::linux_os

namespace wf::platform::linux_os {

nlohmann::json spec_to_json(const WindowSpec& desc) {
  nlohmann::json j{{"title", desc.title},
                   {"html", desc.html},
                   {"width", desc.width},
                   {"height", desc.height},
                   {"frameless", desc.frameless},
                   {"on_top", desc.on_top},
                   {"transparent", desc.transparent},
                   {"fixed_size", desc.fixed_size}};
  // Left out when unset, so the reader can tell no position from the point 0, 0.
  if (desc.position) j["position"] = {{"x", desc.position->x}, {"y", desc.position->y}};
  return j;
}

WindowSpec spec_from_json(const nlohmann::json& j) {
  WindowSpec desc;
  desc.title = j.value("title", "");
  desc.html = j.value("html", "");
  desc.width = j.value("width", 0);
  desc.height = j.value("height", 0);
  if (auto p = j.find("position"); p != j.end() && p->is_object())
    desc.position = Point{p->value("x", 0), p->value("y", 0)};
  desc.frameless = j.value("frameless", false);
  desc.on_top = j.value("on_top", false);
  desc.transparent = j.value("transparent", false);
  desc.fixed_size = j.value("fixed_size", false);
  return desc;
}

}  // namespace wf::platform::linux_os
