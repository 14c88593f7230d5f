// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the desktop tests: the real toolkit, pages with a recording bridge, X11 queries.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/linux/window_probe.h"
#include "platform/toolkit.h"

namespace wf::test {

using namespace std::chrono_literals;

// The toolkit under test: the WebKit toolkit in this process, or, with WF_TEST_CARD_HOST set, the
// app's own, whose card windows live in the card-window process.
std::shared_ptr<platform::Toolkit>& gtk_toolkit();

// A stand-in for a window's bridge that records every call (method and arguments) and answers
// with a scripted result. A method may be held: its calls wait until released.
class RecordingBridge {
 public:
  struct Call {
    std::string method;
    nlohmann::json args;
  };
  using Answer = std::function<nlohmann::json(const nlohmann::json& args)>;

  explicit RecordingBridge(std::vector<std::string> methods);
  void answer(const std::string& method, Answer answer);
  void hold(const std::string& method);
  void release(const std::string& method);
  platform::Bridge bridge();

  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& method) const;
  // Waits until `method` has been called at least `count` times.
  bool wait_for(const std::string& method, std::size_t count = 1,
                std::chrono::milliseconds timeout = 5s) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<std::string> methods_;
};

// A card window (the four flags) showing `html`, through the real toolkit.
std::shared_ptr<platform::Window> open_page(const std::string& html, platform::Bridge bridge, int width,
                                            int height, const std::string& title = "test page");

// Evaluates `body` in the page (an async function body) and gives its result.
nlohmann::json eval(platform::Window& window, const std::string& body);
// Polls `expr` in the page until it is truthy.
bool eval_until(platform::Window& window, const std::string& expr, std::chrono::milliseconds timeout = 5s);

// X11, through the command-line tools of the session.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry x_geometry(unsigned long xid);
unsigned long x_active_window();
// Runs a shell command, gives its exit status.
int sh(const std::string& command);
// Waits until cond() holds.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s);

}  // namespace wf::test
