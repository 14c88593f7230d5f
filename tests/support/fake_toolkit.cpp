// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fake_toolkit.h"

#include <algorithm>

namespace wf::test {

using platform::Point;
using platform::WindowError;

// Plays a window toolkit in memory: windows draw nothing, but keep their position, visibility,
// scripts and the calls made on them for a test to read back. The toolkit and its windows share
// one State, whose single mutex also guards the windows' own fields and whose one condition
// variable wakes the waiting functions. Creating a window enters it in both lists; closing takes
// it out of the open list and runs its closed handlers on a detached thread. The blocking run ends
// once no window is open. Handlers, hooks and bridge methods run without the mutex, so they may
// call back into a window or the toolkit.
struct FakeWindow::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a window created, closed, handlers done, background done
  // Keeps closed windows too, so a test can still inspect them; only the toolkit's destructor
  // empties it.
  std::vector<std::shared_ptr<FakeWindow>> all;
  std::vector<std::shared_ptr<FakeWindow>> open;
  std::vector<platform::Screen> screens{{1920, 1080}};
  bool fail_screens = false;
  // Raised under the mutex before the thread starts and lowered after its handlers have returned,
  // so zero means none is running or about to run.
  int handler_threads = 0;  // closed-handler threads still running
  bool background_done = false;
  std::function<void(const std::string&)> prepare_hook;
  bool pages_available = true;
  // Counts the times can_show_pages answered no; a window refused by create_window does not add to
  // it.
  std::size_t pages_refused = 0;
  std::function<void(const std::shared_ptr<FakeWindow>&)> created_hook;
};

// ------------------------------------------------------------------ FakeWindow

FakeWindow::FakeWindow(std::shared_ptr<State> state, platform::WindowSpec desc, platform::Bridge bridge,
                       Point position)
    : state_(std::move(state)), spec_(std::move(desc)), bridge_(std::move(bridge)), position_(position) {}

// The caller must hold the state's mutex. The thread's id is stored with the operation, so a test
// can tell which thread made the call.
void FakeWindow::record(const char* op) {
  calls_.push_back({op, std::this_thread::get_id()});
}

// The caller must hold the state's mutex. The public operations record themselves first, so a call
// refused here still shows up in calls().
void FakeWindow::require_open(const char* op) const {
  if (gone_) throw WindowError(std::string("cannot ") + op + " a window that is gone: " + spec_.title);
}

void FakeWindow::show() {
  std::lock_guard lock(state_->mutex);
  record("show");
  require_open("show");
  visible_ = true;
}

void FakeWindow::hide() {
  std::lock_guard lock(state_->mutex);
  record("hide");
  require_open("hide");
  // A failed hide leaves the window visible, and open as well.
  if (fail_hide_) throw WindowError("hide failed: " + spec_.title);
  visible_ = false;
}

void FakeWindow::move(Point position) {
  std::lock_guard lock(state_->mutex);
  record("move");
  require_open("move");
  position_ = position;
  moves_.push_back(position);
}

Point FakeWindow::position() {
  std::lock_guard lock(state_->mutex);
  record("position");
  require_open("read the position of");
  return position_;
}

void FakeWindow::run_script(const std::string& script) {
  std::lock_guard lock(state_->mutex);
  record("run_script");
  require_open("run a script in");
  scripts_.push_back(script);
}

// The check of gone_ and the push happen under one lock, so a handler is either in the list that
// close() takes away or started here; none can fall between the two.
void FakeWindow::on_closed(std::function<void()> handler) {
  if (!handler) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!gone_) {
      closed_handlers_.push_back(std::move(handler));
      return;
    }
    ++state_->handler_threads;
  }
  // As with the real toolkit, a subscriber that comes after the window has gone is told at once, so
  // a window closed right after its creation still settles whoever waits for it.
  std::thread([state = state_, handler = std::move(handler)] {
    // An exception that left the thread's function would end the whole process, and the count
    // below would never go down.
    try {
      handler();
    } catch (...) {
    }
    {
      std::lock_guard lock(state->mutex);
      --state->handler_threads;
    }
    state->changed.notify_all();
  }).detach();
}

void FakeWindow::destroy() {
  close("destroy");
}

void FakeWindow::close_by_other_means() {
  close("closed by other means");
}

void FakeWindow::close_as_lost() {
  {
    std::lock_guard lock(state_->mutex);
    // Set before close() starts the handlers, so a handler that asks lost() already gets true.
    lost_ = true;
  }
  close("lost");
}

bool FakeWindow::lost() const {
  std::lock_guard lock(state_->mutex);
  return lost_;
}

platform::Bridge FakeWindow::bridge() const {
  std::lock_guard lock(state_->mutex);
  return bridge_;
}

// The common path of all three ways to close; they differ in the name recorded. A second close
// throws in require_open, before anything is changed, which is why the handlers cannot run twice.
void FakeWindow::close(const char* op) {
  std::vector<std::function<void()>> handlers;
  // Bridge methods often hold what refers back to the window; released once the lock is let go.
  platform::Bridge dropped;
  {
    std::lock_guard lock(state_->mutex);
    record(op);
    require_open("destroy");
    gone_ = true;
    dropped.swap(bridge_);
    visible_ = false;
    // Drops only the open list's pointer; once this list is empty, run() can return.
    std::erase_if(state_->open, [this](const auto& w) { return w.get() == this; });
    handlers.swap(closed_handlers_);
    ++state_->handler_threads;
  }
  // Wakes run() before the handlers have finished; wait_closed() goes on waiting until they have.
  state_->changed.notify_all();
  // Closed handlers run once, on a thread of their own.
  std::thread([self = shared_from_this(), state = state_, handlers = std::move(handlers)] {
    // Handlers run in the order they subscribed, each in its own try, so one that throws does not
    // keep the later ones from running.
    for (const auto& handler : handlers) {
      try {
        handler();
      } catch (...) {
        // The real toolkit swallows a failing handler too.
      }
    }
    {
      std::lock_guard lock(state->mutex);
      self->closed_handlers_done_ = true;
      --state->handler_threads;
    }
    state->changed.notify_all();
  }).detach();
}

void FakeWindow::fail_hide(bool fail) {
  std::lock_guard lock(state_->mutex);
  fail_hide_ = fail;
}

bool FakeWindow::visible() const {
  std::lock_guard lock(state_->mutex);
  return visible_;
}

bool FakeWindow::gone() const {
  std::lock_guard lock(state_->mutex);
  return gone_;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(state_->mutex);
  return scripts_;
}

std::vector<Point> FakeWindow::moves() const {
  std::lock_guard lock(state_->mutex);
  return moves_;
}

std::vector<FakeWindow::Call> FakeWindow::calls() const {
  std::lock_guard lock(state_->mutex);
  return calls_;
}

// Covers the handlers subscribed before the close. One added afterwards runs on its own thread and
// is not waited for here. False means the time ran out.
bool FakeWindow::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [this] { return gone_ && closed_handlers_done_; });
}

// ------------------------------------------------------------------ FakeToolkit

FakeToolkit::FakeToolkit() : state_(std::make_shared<FakeWindow::State>()) {}

FakeToolkit::~FakeToolkit() {
  // Declared outside the locked block so that windows whose last owner was the state are destroyed
  // after the mutex is released.
  std::vector<std::shared_ptr<FakeWindow>> all, open;
  {
    std::unique_lock lock(state_->mutex);
    // The wait is bounded, so a stuck handler cannot hang the test. A thread still running
    // afterwards holds its own pointer to the state.
    state_->changed.wait_for(lock, 5s, [this] { return state_->handler_threads == 0; });
    // Each window holds the shared state: the state lets go of the windows so the two do not keep
    // each other alive. Whoever still holds a window keeps it and the state.
    all.swap(state_->all);
    open.swap(state_->open);
  }
}

std::shared_ptr<platform::Window> FakeToolkit::create_window(const platform::WindowSpec& desc,
                                                             platform::Bridge bridge) {
  std::shared_ptr<FakeWindow> window;
  std::function<void(const std::shared_ptr<FakeWindow>&)> hook;
  {
    std::lock_guard lock(state_->mutex);
    // Only a window with HTML is refused; one without is still made. The throw comes before the
    // window is entered in any list.
    if (!state_->pages_available && !desc.html.empty())
      throw WindowError("windows with a page cannot be made: " + desc.title);
    hook = state_->created_hook;
    Point position;
    if (desc.position) {
      position = *desc.position;
    } else if (!state_->screens.empty()) {  // placed in the middle of the primary screen
      // For example, a 400 by 300 window on the default 1920 by 1080 screen lands at (1920 - 400)
      // / 2 = 760, (1080 - 300) / 2 = 390.
      position = {(state_->screens.front().width - desc.width) / 2,
                  (state_->screens.front().height - desc.height) / 2};
    }
    window = std::make_shared<FakeWindow>(state_, desc, std::move(bridge), position);
    window->record("create");
    state_->all.push_back(window);
    state_->open.push_back(window);
  }
  state_->changed.notify_all();
  // Runs on the creating thread before the caller has the window, so a hook can close it or
  // subscribe to it first. The window is already in the open list by then.
  if (hook) hook(window);
  return window;
}

std::vector<std::shared_ptr<platform::Window>> FakeToolkit::windows() {
  std::lock_guard lock(state_->mutex);
  return {state_->open.begin(), state_->open.end()};
}

std::vector<platform::Screen> FakeToolkit::screens() {
  std::lock_guard lock(state_->mutex);
  if (state_->fail_screens) throw WindowError("cannot read the screens");
  return state_->screens;
}

void FakeToolkit::prepare(const std::string& sample_page) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(state_->mutex);
    hook = state_->prepare_hook;
  }
  // Called on the caller's thread, so prepare() lasts as long as the hook does.
  if (hook) hook(sample_page);
}

bool FakeToolkit::can_show_pages() {
  std::lock_guard lock(state_->mutex);
  // Asking has a side effect: each call while pages are unavailable is counted.
  if (!state_->pages_available) ++state_->pages_refused;
  return state_->pages_available;
}

void FakeToolkit::set_pages_available(bool available) {
  std::lock_guard lock(state_->mutex);
  state_->pages_available = available;
}

std::size_t FakeToolkit::pages_refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->pages_refused;
}

void FakeToolkit::on_prepare(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->prepare_hook = std::move(hook);
}

void FakeToolkit::on_created(std::function<void(const std::shared_ptr<FakeWindow>&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->created_hook = std::move(hook);
}

void FakeToolkit::run(std::function<void()> background) {
  {
    std::lock_guard lock(state_->mutex);
    // Cleared before the thread starts, so wait_background_done() cannot take an earlier run's end
    // for this one's.
    state_->background_done = false;
  }
  std::thread([state = state_, background = std::move(background)] {
    if (background) background();
    {
      std::lock_guard lock(state->mutex);
      state->background_done = true;
    }
    state->changed.notify_all();
  }).detach();
  std::unique_lock lock(state_->mutex);
  // Waits without a time limit for the windows, not for the background function. The condition is
  // tested at once, so run() blocks only if a window is already open.
  state_->changed.wait(lock, [this] { return state_->open.empty(); });
}

void FakeToolkit::set_screens(std::vector<platform::Screen> screens) {
  std::lock_guard lock(state_->mutex);
  state_->screens = std::move(screens);
}

void FakeToolkit::fail_screens(bool fail) {
  std::lock_guard lock(state_->mutex);
  state_->fail_screens = fail;
}

std::vector<std::shared_ptr<FakeWindow>> FakeToolkit::created() const {
  std::lock_guard lock(state_->mutex);
  return state_->all;
}

std::vector<std::shared_ptr<FakeWindow>> FakeToolkit::open_windows() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::shared_ptr<FakeWindow> FakeToolkit::wait_for_window(const std::string& title,
                                                         std::chrono::milliseconds timeout) const {
  std::shared_ptr<FakeWindow> found;
  std::unique_lock lock(state_->mutex);
  // Looks only among open windows, oldest first, and also finds one that was there before the
  // call. A window closed before the waiter gets to look is missed, and the result is null when
  // the time runs out.
  state_->changed.wait_for(lock, timeout, [&] {
    auto it = std::find_if(state_->open.begin(), state_->open.end(),
                           [&](const auto& w) { return w->spec_.title == title; });
    if (it != state_->open.end()) found = *it;
    return found != nullptr;
  });
  return found;
}

bool FakeToolkit::wait_for_created(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Closed windows count too: after three were created and two closed, a count of 3 is met.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->all.size() >= count; });
}

bool FakeToolkit::wait_background_done(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [this] { return state_->background_done; });
}

// ------------------------------------------------------------------ bridge calls

std::future<BridgeReply> call_bridge_async(const FakeWindow& window, const std::string& method,
                                           nlohmann::json args) {
  // Shared with the detached thread, so the reply has somewhere to go even if the caller drops the
  // future. Dropping this future does not block, unlike one from std::async.
  auto promise = std::make_shared<std::promise<BridgeReply>>();
  auto future = promise->get_future();
  platform::BridgeMethod target;
  const platform::Bridge bridge = window.bridge();
  // The method is copied out, so it stays callable even if the window closes and empties its
  // bridge meanwhile.
  if (auto it = bridge.find(method); it != bridge.end()) target = it->second;
  const bool gone = window.gone();  // read after the bridge: a bridge emptied by closing counts as gone
  std::thread([promise, target = std::move(target), args = std::move(args), method, gone] {
    BridgeReply reply;
    if (gone) {
      reply.error = "the window is gone";
    } else if (!target) {
      reply.error = "no bridge method " + method;
    } else {
      try {
        // Whatever the method throws becomes an error reply, so the future always receives a value
        // and get() does not rethrow.
        reply.result = target(args);
        reply.ok = true;
      } catch (const std::exception& e) {
        reply.error = e.what();
      } catch (...) {
        reply.error = "unknown error";
      }
    }
    promise->set_value(std::move(reply));
  }).detach();
  return future;
}

BridgeReply call_bridge(const FakeWindow& window, const std::string& method, nlohmann::json args,
                        std::chrono::milliseconds timeout) {
  auto future = call_bridge_async(window, method, std::move(args));
  // Giving up does not stop the method: its thread runs on and the late reply is discarded.
  if (future.wait_for(timeout) != std::future_status::ready) return {false, nullptr, "timed out"};
  return future.get();
}

}  // namespace wf::test
