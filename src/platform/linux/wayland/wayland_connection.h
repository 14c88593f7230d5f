// SPDX-License-Identifier: GPL-3.0-or-later
// A connection of this process's own to the Wayland compositor (apart from GTK's), for the
// protocols a background program uses: the globals the compositor offers, the first seat, and one
// thread that makes every call on the connection and dispatches its events.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

struct wl_display;
struct wl_seat;
struct wl_interface;

namespace wf::platform::linux_os::wayland {

class WaylandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the compositor of WAYLAND_DISPLAY offers a global of the interface; false when it cannot
// be reached. Connects for the question only.
bool compositor_offers(const std::string& interface);

class WaylandConnection {
 public:
  // Connects to the display named by WAYLAND_DISPLAY and reads the globals. Throws WaylandError.
  static std::shared_ptr<WaylandConnection> open();
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  // Whether the compositor offers a global of this interface ("zwlr_data_control_manager_v1").
  bool offers(const std::string& interface) const;
  // Binds the global of the interface at the lower of `version` and the compositor's; null when it
  // offers none. Only on the connection's thread (inside call).
  void* bind(const wl_interface* interface, std::uint32_t version);
  // The seat (the first the compositor announced); null when there is none.
  wl_seat* seat() const;
  wl_display* display() const;

  // Runs `work` on the connection's thread, flushes the requests it made and waits for it.
  // Rethrows what it throws. Throws WaylandError once the connection is lost.
  void call(const std::function<void()>& work);
  // Runs `work` on the connection's thread without waiting.
  void post(std::function<void()> work);
  // Waits until the compositor has handled every request sent so far (a sync round trip).
  void sync();

  struct State;

 private:
  explicit WaylandConnection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace wf::platform::linux_os::wayland
