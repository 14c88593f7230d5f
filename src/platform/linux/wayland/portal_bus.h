// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop portal (org.freedesktop.portal.Desktop) on the session bus: one connection of its
// own, a thread that runs the GLib loop its signals are delivered on, and the request pattern the
// portal answers through (a call returns a Request object, whose Response signal carries the result).
//
// Threads: every call may be made from any thread but the loop's own; signal handlers run on the
// loop's thread and must return promptly. The connection, and with it every portal session made on
// it, lives as long as the last holder of the bus.
#pragma once
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace wf::platform::linux_os::wayland {

// The portal is absent, does not offer an interface, or answered with an error.
class PortalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user (or the desktop on the user's behalf) refused what was asked.
class PortalRefused : public PortalError {
 public:
  using PortalError::PortalError;
};

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
// Takes a new reference (sinking a floating one) into a Variant.
Variant take_variant(GVariant* v);

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using FdList = std::unique_ptr<GUnixFDList, ObjectUnref>;

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

class PortalBus {
 public:
  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS). Throws PortalError without one.
  PortalBus();
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // The version of a portal interface, 0 when the portal does not offer it (or does not run).
  std::uint32_t interface_version(const std::string& interface);

  // A plain method call on the portal object; `parameters` may be floating. Throws PortalError.
  Variant call(const std::string& interface, const std::string& method, GVariant* parameters,
               GUnixFDList* fds_in = nullptr, FdList* fds_out = nullptr);

  // A call answered through a Request: `parameters(token)` builds the arguments, with `token` put
  // into the options as handle_token. Waits at most `bound` for the Response; returns its results.
  // Throws PortalRefused when the user cancelled, PortalError for anything else.
  Variant request(const std::string& interface, const std::string& method,
                  const std::function<GVariant*(const std::string& token)>& parameters,
                  std::chrono::milliseconds bound);

  // A token for handle_token or session_handle_token, unique within this process.
  std::string new_token();

  // CreateSession of a session interface (RemoteDesktop, GlobalShortcuts) under `session_token`,
  // through a request: the session's object path, or empty when the answer names none. Throws as
  // request does.
  std::string create_session(const std::string& interface, const std::string& session_token,
                             std::chrono::milliseconds bound);

  // Delivers the portal's signal `member` of `interface` to `handler` on the loop's thread until the
  // returned subscription is dropped.
  class Subscription;
  std::unique_ptr<Subscription> subscribe(const std::string& interface, const std::string& member,
                                          std::function<void(GVariant* parameters)> handler);

  // Closes a portal session (org.freedesktop.portal.Session.Close); errors are ignored.
  void close_session(const std::string& session_handle);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class PortalBus::Subscription {
 public:
  Subscription(std::shared_ptr<State> state, unsigned id) : state_(std::move(state)), id_(id) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  std::shared_ptr<State> state_;
  unsigned id_;
};

// A value of a vardict (a{sv}) by key, or null. The result is owned by the caller.
Variant lookup(GVariant* vardict, const char* key);

}  // namespace wf::platform::linux_os::wayland
