// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/wayland_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include "support/threads.h"

namespace wf::platform::linux_os::wayland {

// Runs one Wayland connection on a single detached thread that polls, reads and dispatches it.
// open fills the globals and the seat with a round trip before that thread starts. Other threads
// hand over work with post or call, which append to the queue under the mutex and write the
// eventfd to wake the poll; the thread then runs the queue and flushes. call waits for its own
// item and carries exceptions back, and sync uses call to send a request whose answer it awaits.
// When the loop ends, lost is set and new work is refused.
struct WaylandConnection::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  // The name is the compositor's number for the global, which wl_registry_bind needs; the map's
  // key is the interface.
  struct Global {
    std::uint32_t name;
    std::uint32_t version;
  };
  std::map<std::string, Global> globals;  // the first of each interface
  int wake = -1;                          // eventfd: work is queued
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  // Guarded by mutex; once true it stays true.
  bool lost = false;

  void loop();
  void run_queued();
};

namespace {

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* s = static_cast<WaylandConnection::State*>(data);
  // emplace leaves an existing entry alone, so a second global of the same interface does not
  // replace the first.
  s->globals.emplace(interface, WaylandConnection::State::Global{name, version});
  if (!s->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}

// libwayland aborts on an event whose listener entry is null, so the handler has to exist.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

bool compositor_offers(const std::string& interface) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return false;
  struct Found {
    const std::string& want;
    bool found = false;
  } found{interface};
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, std::uint32_t, const char* name, std::uint32_t) {
        auto* f = static_cast<Found*>(data);
        if (f->want == name) f->found = true;
      },
      [](void*, wl_registry*, std::uint32_t) {}};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &found);
  // One round trip is enough: the compositor announces its globals before it answers the sync
  // behind it. found lives on the stack, which holds because the registry is destroyed before the
  // function returns.
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return found.found;
}

void WaylandConnection::State::run_queued() {
  std::deque<std::function<void()>> work;
  {
    // The queue is swapped out so that the work runs without the mutex. Work may therefore post
    // more, which lands in the fresh queue and is run on a later turn.
    std::lock_guard lock(mutex);
    work.swap(queue);
  }
  for (auto& w : work) w();
  // Requests only collect in a buffer until flushed; without this they would wait for the loop's
  // next turn.
  wl_display_flush(display);
}

void WaylandConnection::State::loop() {
  const int fd = wl_display_get_fd(display);
  for (;;) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    // Sends what event handlers have just requested before the thread goes to sleep in poll.
    wl_display_flush(display);
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      // A successful prepare_read must be ended by a read or a cancel, on this path too; otherwise
      // other readers of the display would block.
      wl_display_cancel_read(display);
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (wl_display_read_events(display) != 0) break;
    } else {
      wl_display_cancel_read(display);
    }
    // Reading only sorts events into the queue; the listeners run here, ahead of the queued work.
    if (wl_display_dispatch_pending(display) < 0) break;
    // One read sets the eventfd's counter back to 0. Three posts before the wake-up make it 3, and
    // a single run_queued takes all three items.
    if (p[1].revents & POLLIN) {
      std::uint64_t n;
      (void)::read(wake, &n, sizeof n);
      run_queued();
    }
  }
  // Setting lost and taking the queue under one lock leaves no gap: an item is either in left and
  // gets run, or its sender sees lost.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mutex);
    lost = true;
    left.swap(queue);
  }
  cv.notify_all();
  // Work queued before the loss still runs: a waiting caller learns from it that the connection
  // is gone.
  for (auto& w : left) w();
}

std::shared_ptr<WaylandConnection> WaylandConnection::open() {
  auto s = std::make_shared<State>();
  s->display = wl_display_connect(nullptr);
  if (!s->display)
    throw WaylandError(std::string("cannot connect to the Wayland display: ") + std::strerror(errno));
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->registry = wl_display_get_registry(s->display);
  wl_registry_add_listener(s->registry, &kRegistryListener, s.get());
  // The listener runs on the calling thread here, since the loop's thread does not exist yet;
  // offers and seat have their answers once open returns.
  if (wl_display_roundtrip(s->display) < 0) throw WaylandError("the Wayland display does not answer");
  // The thread holds the state for the rest of the process: objects made on the connection stay
  // valid as long as anyone may use them.
  support::threads::start_detached([s] { s->loop(); });
  return std::shared_ptr<WaylandConnection>(new WaylandConnection(s));
}

WaylandConnection::WaylandConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
WaylandConnection::~WaylandConnection() = default;

bool WaylandConnection::offers(const std::string& interface) const {
  return state_->globals.count(interface) > 0;
}

void* WaylandConnection::bind(const wl_interface* interface, std::uint32_t version) {
  auto it = state_->globals.find(interface->name);
  if (it == state_->globals.end()) return nullptr;
  return wl_registry_bind(state_->registry, it->second.name, interface,
                          std::min(version, it->second.version));
}

wl_seat* WaylandConnection::seat() const {
  return state_->seat;
}
wl_display* WaylandConnection::display() const {
  return state_->display;
}

void WaylandConnection::post(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    // Work for a lost connection is dropped without a word; call throws instead.
    if (state_->lost) return;
    state_->queue.push_back(std::move(work));
  }
  std::uint64_t one = 1;
  (void)::write(state_->wake, &one, sizeof one);
}

// Must not be used from the connection's own thread: it would wait for an item that only this
// thread can run.
void WaylandConnection::call(const std::function<void()>& work) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
    std::exception_ptr error;
  };
  // Shared with the queued item, which still unlocks the mutex after the waiter has been woken and
  // may have returned.
  auto done = std::make_shared<Done>();
  auto s = state_;
  {
    std::lock_guard lock(s->mutex);
    if (s->lost) throw WaylandError("the connection to the Wayland display is lost");
    // work is held by reference, which is valid because call does not return before done is set.
    s->queue.push_back([done, &work, s] {
      bool lost;
      {
        // Asked again here because the item may be run by the loop's final drain, after the
        // connection has gone; work is then skipped and ran stays false.
        std::lock_guard lock(s->mutex);
        lost = s->lost;
      }
      if (!lost) {
        try {
          work();
        } catch (...) {
          done->error = std::current_exception();
        }
        done->ran = true;
      }
      // done is set last and under the lock, so the waiter that sees it also sees error and ran.
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    });
  }
  std::uint64_t one = 1;
  (void)::write(s->wake, &one, sizeof one);
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
  if (done->error) std::rethrow_exception(done->error);
  if (!done->ran) throw WaylandError("the connection to the Wayland display is lost");
}

namespace {

struct SyncWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void on_sync_done(void* data, wl_callback* callback, std::uint32_t) {
  // data is a heap-allocated shared_ptr that this handler takes over and frees. The waiter holds
  // its own copy, so either side may finish first.
  std::unique_ptr<std::shared_ptr<SyncWait>> w(static_cast<std::shared_ptr<SyncWait>*>(data));
  {
    std::lock_guard lock((*w)->mutex);
    (*w)->done = true;
  }
  (*w)->cv.notify_all();
  wl_callback_destroy(callback);
}

const wl_callback_listener kSyncListener = {on_sync_done};

}  // namespace

void WaylandConnection::sync() {
  auto wait = std::make_shared<SyncWait>();
  call([this, wait] {
    wl_callback* cb = wl_display_sync(state_->display);
    wl_callback_add_listener(cb, &kSyncListener, std::make_unique<std::shared_ptr<SyncWait>>(wait).release());
  });
  // The wait is outside call because the connection's thread must be free to dispatch the answer.
  std::unique_lock lock(wait->mutex);
  // A lost connection answers no sync: the wait ends with the loss.
  wait->cv.wait_for(lock, std::chrono::seconds(5), [&] { return wait->done; });
}

}  // namespace wf::platform::linux_os::wayland
