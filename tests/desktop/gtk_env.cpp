// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/gtk_env.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace wf::test {

// Gives desktop tests a bridge that records calls, a page window to drive and readings of X window
// state. Handlers made by bridge() share this state with the RecordingBridge through a shared_ptr,
// so they can outlive it. The mutex guards the calls, answers and holds, and the one condition
// variable wakes both held handlers and wait_for. Page checks go through eval, and eval_until
// polls them with wait_until.
struct RecordingBridge::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<Call> calls;
  std::map<std::string, Answer> answers;
  std::map<std::string, bool> held;
};

RecordingBridge::RecordingBridge(std::vector<std::string> methods)
    : state_(std::make_shared<State>()), methods_(std::move(methods)) {}

void RecordingBridge::answer(const std::string& method, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[method] = std::move(answer);
}

// A held method blocks its caller with no time limit, so each hold needs a release.
void RecordingBridge::hold(const std::string& method) {
  std::lock_guard lock(state_->mutex);
  state_->held[method] = true;
}

void RecordingBridge::release(const std::string& method) {
  {
    std::lock_guard lock(state_->mutex);
    state_->held[method] = false;
  }
  // Held handlers and wait_for callers sleep on the same variable, so waking just one could pick
  // the wrong waiter.
  state_->cv.notify_all();
}

platform::Bridge RecordingBridge::bridge() {
  platform::Bridge b;
  for (const auto& name : methods_) {
    b[name] = [state = state_, name](const nlohmann::json& args) -> nlohmann::json {
      Answer answer;
      {
        std::unique_lock lock(state->mutex);
        // The call is recorded before the hold is checked, so a test can use wait_for to see that
        // it arrived and then release it.
        state->calls.push_back({name, args});
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return !state->held[name]; });
        // Looked up after the hold ends, so an answer set while the call is held still counts.
        auto it = state->answers.find(name);
        if (it != state->answers.end()) answer = it->second;
      }
      // Runs without the lock, so an answer may use this RecordingBridge itself; with no answer
      // set the result is JSON null.
      return answer ? answer(args) : nlohmann::json();
    };
  }
  return b;
}

std::vector<RecordingBridge::Call> RecordingBridge::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<RecordingBridge::Call> RecordingBridge::calls(const std::string& method) const {
  std::vector<Call> out;
  for (auto& c : calls())
    if (c.method == method) out.push_back(c);
  return out;
}

bool RecordingBridge::wait_for(const std::string& method, std::size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts calls already recorded since the last clear, so it returns at once if there are enough.
  return state_->cv.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (auto& c : state_->calls)
      if (c.method == method) ++n;
    return n >= count;
  });
}

// Answers and holds stay in force.
void RecordingBridge::clear() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

std::shared_ptr<platform::Window> open_page(const std::string& html, platform::Bridge bridge, int width,
                                            int height, const std::string& title) {
  platform::WindowSpec desc;
  desc.title = title;
  desc.html = html;
  desc.width = width;
  desc.height = height;
  desc.frameless = desc.on_top = desc.transparent = desc.fixed_size = true;
  auto window = gtk_toolkit()->create_window(desc, std::move(bridge));
  // Ready once the window is on screen and the page has its size.
  if (!eval_until(*window, "innerHeight > 0 && document.readyState === 'complete'"))
    throw std::runtime_error("page did not show: " + title + " " +
                             eval(*window, "return [innerHeight, document.readyState];").dump());
  return window;
}

nlohmann::json eval(platform::Window& window, const std::string& body) {
  return platform::linux_os::evaluate(window, body);
}

bool eval_until(platform::Window& window, const std::string& expr, std::chrono::milliseconds timeout) {
  // The !! turns the value into a real boolean, since a JSON 1 does not equal true.
  return wait_until([&] { return eval(window, "return !!(" + expr + ");") == true; }, timeout);
}

namespace {
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}
int field(const std::string& text, const std::string& label) {
  auto pos = text.find(label);
  if (pos == std::string::npos) throw std::runtime_error("no " + label + " in: " + text);
  // stoi skips the blanks after the label and stops at the first non-digit.
  return std::stoi(text.substr(pos + label.size()));
}
}  // namespace

Geometry x_geometry(unsigned long xid) {
  std::string info = capture("xwininfo -id " + std::to_string(xid) + " 2>/dev/null");
  return {field(info, "Absolute upper-left X:"), field(info, "Absolute upper-left Y:"), field(info, "Width:"),
          field(info, "Height:")};
}

unsigned long x_active_window() {
  std::string out = capture("xprop -root _NET_ACTIVE_WINDOW 2>/dev/null");
  auto pos = out.find("0x");
  // Base 16 accepts the 0x prefix, so 0x1e00003 gives 31457283; 0 means no window id was printed.
  return pos == std::string::npos ? 0 : std::stoul(out.substr(pos), nullptr, 16);
}

int sh(const std::string& command) {
  // This is the raw wait status, so on Linux an exit code of 1 comes back as 256.
  return std::system(command.c_str());
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so the condition is tested at least once even with a zero
  // timeout.
  return cond();
}

}  // namespace wf::test
