// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/card_process_side.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/linux/card_protocol.h"
#include "platform/linux/window_probe.h"
#include "support/threads.h"

namespace wf::platform::linux_os {
namespace {

using nlohmann::json;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Toolkit& toolkit, CardChannel& channel) : toolkit_(toolkit), channel_(channel) {}

  void run(std::optional<json> first) {
    if (first && !serve(std::move(*first))) return;
    while (auto message = channel_.receive()) {
      if (!serve(std::move(*message))) return;
    }
  }

 private:
  // Carries out one request; false when it asks this process to end.
  bool serve(json message) {
    const std::string op = message.value("op", "");
    if (op == card_protocol::QUIT) return false;
    if (op == card_protocol::ANSWER) {
      answer(message);
#if WRENFOLD_CARD_PROBES
    } else if (op == card_protocol::EVALUATE) {
      // A script may wait for a bridge call, whose answer comes through this loop.
      support::threads::start_detached(
          [self = shared_from_this(), m = std::move(message)] { self->handle(m); });
#endif
    } else {
      handle(message);
    }
    return true;
  }

  void handle(const json& m) {
    const std::uint64_t id = m.value("id", std::uint64_t{0});
    json reply{{"reply", id}};
    try {
      reply["ok"] = carry_out(m);
    } catch (const std::exception& e) {
      reply["error"] = e.what();
    }
    if (id != 0) channel_.send(reply);
  }

  json carry_out(const json& m) {
    const std::string op = m.value("op", "");
    if (op == card_protocol::PREPARE) {
      toolkit_.prepare(m.value("page", ""));
      return nullptr;
    }
    const int win = m.value("win", 0);
    if (op == card_protocol::CREATE) {
      create(win, spec_from_json(m.at("desc")), m.value("methods", json::array()));
      return true;
    }
    auto w = window(win);
    if (op == card_protocol::SHOW) {
      w->show();
    } else if (op == card_protocol::HIDE) {
      w->hide();
    } else if (op == card_protocol::MOVE) {
      w->move(Point{m.value("x", 0), m.value("y", 0)});
    } else if (op == card_protocol::POSITION) {
      const Point p = w->position();
      return {{"x", p.x}, {"y", p.y}};
    } else if (op == card_protocol::DESTROY) {
      w->destroy();
    } else if (op == card_protocol::SCRIPT) {
      w->run_script(m.value("script", ""));
#if WRENFOLD_CARD_PROBES
    } else if (op == card_protocol::EVALUATE) {
      return linux_os::evaluate(*w, m.value("body", ""));
    } else if (op == card_protocol::XID) {
      return linux_os::x11_id(*w);
#endif
    } else {
      throw WindowError("unknown request: " + op);
    }
    return nullptr;
  }

  void create(int win, const WindowSpec& desc, const json& methods) {
    Bridge bridge;
    for (const auto& name : methods) {
      if (!name.is_string()) continue;
      bridge[name.get<std::string>()] = [self = shared_from_this(), win, name = name.get<std::string>()](
                                            const json& args) { return self->call(win, name, args); };
    }
    auto w = toolkit_.create_window(desc, std::move(bridge));
    {
      std::lock_guard lock(mutex_);
      windows_[win] = w;
    }
    w->on_closed([self = shared_from_this(), win] {
      {
        std::lock_guard lock(self->mutex_);
        self->windows_.erase(win);
      }
      self->channel_.send({{"event", card_protocol::CLOSED}, {"win", win}});
    });
  }

  std::shared_ptr<Window> window(int win) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(win);
    if (it == windows_.end()) throw WindowError("the window is gone");
    return it->second;
  }

  // A bridge call from a page, on this process's bridge worker: the app runs the method and answers.
  json call(int win, const std::string& method, const json& args) {
    auto answer = std::make_shared<std::promise<json>>();
    auto future = answer->get_future();
    const std::uint64_t id = ++next_call_;
    {
      std::lock_guard lock(mutex_);
      calls_[id] = answer;
    }
    if (!channel_.send({{"event", card_protocol::CALL},
                        {"call", id},
                        {"win", win},
                        {"method", method},
                        {"args", args}})) {
      std::lock_guard lock(mutex_);
      calls_.erase(id);
      throw std::runtime_error("the app has gone");
    }
    json a = future.get();
    if (auto e = a.find("error"); e != a.end())
      throw std::runtime_error(e->is_string() ? e->get<std::string>() : "");
    return a.value("result", json());
  }

  void answer(const json& m) {
    std::shared_ptr<std::promise<json>> p;
    {
      std::lock_guard lock(mutex_);
      auto it = calls_.find(m.value("call", std::uint64_t{0}));
      if (it == calls_.end()) return;
      p = it->second;
      calls_.erase(it);
    }
    p->set_value(m);
  }

  Toolkit& toolkit_;
  CardChannel& channel_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<Window>> windows_;
  std::map<std::uint64_t, std::shared_ptr<std::promise<json>>> calls_;
  std::atomic<std::uint64_t> next_call_{0};
};

}  // namespace

void serve_card_windows(Toolkit& toolkit, CardChannel& channel, std::optional<nlohmann::json> first) {
  // Bridge workers and closed handlers hold the server while they run.
  std::make_shared<Server>(toolkit, channel)->run(std::move(first));
}

}  // namespace wf::platform::linux_os
