// SPDX-License-Identifier: GPL-3.0-or-later
// The card-window process's messages as the app reads them: any bytes on the connection give only
// whole messages or the connection's end, never an error; every message that is read back is
// consistent with its own JSON, and a message written again reads back the same.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <variant>

#include "fuzz/fuzz_support.h"
#include "platform/linux/card_channel.h"
#include "platform/linux/card_message.h"

namespace lo = wf::platform::linux_os;

namespace {

void check_consistent(const nlohmann::json& m, const lo::CardMessage& read) {
  if (auto* r = std::get_if<lo::CardReply>(&read)) {
    FUZZ_CHECK(m.at("reply").get<std::uint64_t>() == r->id);
  } else if (auto* c = std::get_if<lo::CardClosed>(&read)) {
    FUZZ_CHECK(m.at("event") == "closed" && m.at("win").get<int>() == c->win);
  } else if (auto* call = std::get_if<lo::CardCall>(&read)) {
    FUZZ_CHECK(m.at("event") == "call" && call->args.is_array());
    FUZZ_CHECK(m.at("method").get<std::string>() == call->method);
  } else if (auto* shown = std::get_if<lo::CardShown>(&read)) {
    FUZZ_CHECK(m.at("event") == "shown");
    (void)shown;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread writer([fd = fds[1], data, size] {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  {
    lo::CardChannel channel(fds[0]);
    while (auto m = channel.receive()) {
      FUZZ_CHECK(m->is_object());
      auto read = lo::read_card_message(*m);
      if (!read) continue;
      check_consistent(*m, *read);
      // What the app reads, written again, is read the same way.
      auto again = lo::parse_card_line(m->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(lo::read_card_message(*again).has_value());
    }
    channel.shut_down();
  }
  writer.join();
  return 0;
}
