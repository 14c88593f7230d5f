// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/foreign_toplevel_focus.h"

#include <wayland-client.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace wf::platform::linux_os::wayland {

// Tracks the compositor's top-level windows under ids of its own and asks it to activate one.
// Events come in through the two listeners: on_toplevel enters a window in the map, on_state notes
// its new state, on_done makes that state count and on_closed drops the window. active_window,
// exists and activate look at the same map on behalf of callers, so it is touched under the mutex.
// create binds the manager and syncs before it hands the object out.
struct ForeignToplevelFocus::State {
  std::shared_ptr<WaylandConnection> connection;
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  struct Toplevel {
    WindowId id = 0;
    bool activated = false;          // as of the last done event
    bool pending_activated = false;  // since then
  };
  // Shared with the callers:
  std::mutex mutex;
  std::condition_variable cv;
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels;
  // Counted up and not reused: the id of a closed window finds nothing, even when a newer window
  // gets the same handle address.
  WindowId next_id = 1;

  // The caller holds the mutex, and keeps it while using the handle, since on_closed destroys
  // handles once they are erased.
  zwlr_foreign_toplevel_handle_v1* handle_of(WindowId id) {
    for (auto& [h, t] : toplevels)
      if (t.id == id) return h;
    return nullptr;
  }
};

namespace {

using State = ForeignToplevelFocus::State;

// libwayland needs a function for each event that arrives, so the events of no interest here get
// empty ones.
void on_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void on_app_id(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void on_output_enter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_output_leave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}

// The array lists the states that hold now, so a list without ACTIVATED means the window is not
// active. Its size is in bytes: 8 bytes are two states.
void on_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
  auto* s = static_cast<State*>(data);
  bool activated = false;
  const auto* begin = static_cast<const std::uint32_t*>(states->data);
  for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
    if (begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
  std::lock_guard lock(s->mutex);
  auto it = s->toplevels.find(handle);
  if (it != s->toplevels.end()) it->second.pending_activated = activated;
}

void on_done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* s = static_cast<State*>(data);
  {
    std::lock_guard lock(s->mutex);
    auto it = s->toplevels.find(handle);
    if (it != s->toplevels.end()) it->second.activated = it->second.pending_activated;
  }
  s->cv.notify_all();
}

void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* s = static_cast<State*>(data);
  {
    std::lock_guard lock(s->mutex);
    s->toplevels.erase(handle);
  }
  // Destroyed after the erase: activate looks a handle up and uses it under the mutex, so it
  // cannot pick one that is already gone.
  zwlr_foreign_toplevel_handle_v1_destroy(handle);
  s->cv.notify_all();
}

void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

const zwlr_foreign_toplevel_handle_v1_listener kHandleListener = {
    on_title, on_app_id, on_output_enter, on_output_leave, on_state, on_done, on_closed, on_parent};

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* s = static_cast<State*>(data);
  {
    std::lock_guard lock(s->mutex);
    s->toplevels[handle].id = s->next_id++;
  }
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, s);
}

void on_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
  auto* s = static_cast<State*>(data);
  zwlr_foreign_toplevel_manager_v1_destroy(manager);
  s->manager = nullptr;
}

const zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {on_toplevel, on_finished};

}  // namespace

std::shared_ptr<ForeignToplevelFocus> ForeignToplevelFocus::create(
    std::shared_ptr<WaylandConnection> connection) {
  if (!connection->offers(zwlr_foreign_toplevel_manager_v1_interface.name)) return nullptr;
  auto s = std::make_shared<State>();
  s->connection = connection;
  connection->call([&] {
    s->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        connection->bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
    zwlr_foreign_toplevel_manager_v1_add_listener(s->manager, &kManagerListener, s.get());
  });
  // Every window there is now, with its state.
  connection->sync();
  // The handles get their listener during the first sync, in on_toplevel; the second lets the
  // events on those handles come in too.
  connection->sync();
  return std::shared_ptr<ForeignToplevelFocus>(new ForeignToplevelFocus(s));
}

ForeignToplevelFocus::ForeignToplevelFocus(std::shared_ptr<State> state) : state_(std::move(state)) {}
ForeignToplevelFocus::~ForeignToplevelFocus() = default;

std::optional<WindowId> ForeignToplevelFocus::active_window() {
  std::lock_guard lock(state_->mutex);
  for (const auto& [h, t] : state_->toplevels)
    if (t.activated) return t.id;
  return std::nullopt;
}

bool ForeignToplevelFocus::exists(WindowId window) {
  std::lock_guard lock(state_->mutex);
  return state_->handle_of(window) != nullptr;
}

bool ForeignToplevelFocus::activate(WindowId window, std::chrono::milliseconds bound) {
  auto s = state_;
  bool asked = false;
  try {
    s->connection->call([&] {
      std::lock_guard lock(s->mutex);
      // An unknown id or a missing seat leaves asked false, and activate fails without waiting.
      if (auto* h = s->handle_of(window); h && s->connection->seat()) {
        zwlr_foreign_toplevel_handle_v1_activate(h, s->connection->seat());
        asked = true;
      }
    });
  } catch (const WaylandError&) {
    return false;
  }
  if (!asked) return false;
  std::unique_lock lock(s->mutex);
  // The request alone proves nothing; success is an on_done that shows the window activated. The
  // handle is looked up anew on each wake because the window may close meanwhile, in which case
  // the wait runs to its bound and gives false.
  return s->cv.wait_for(lock, bound, [&] {
    auto* h = s->handle_of(window);
    return h && s->toplevels[h].activated;
  });
}

}  // namespace wf::platform::linux_os::wayland
