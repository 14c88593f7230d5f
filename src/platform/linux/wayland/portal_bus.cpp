// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/portal_bus.h"

#include <gio/gunixfdlist.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace wf::platform::linux_os::wayland {

// Talks to the desktop portal over a private D-Bus connection, with a detached thread running the
// GLib loop that delivers its signals. Plain calls block the calling thread; request adds the
// portal's second step, subscribing to the Response signal before the call and then waiting on a
// condition variable that the loop's thread notifies. create_session is built on request. Bus,
// loop thread and subscriptions share one State, so the GLib objects stay until the last of them
// lets go.
Variant take_variant(GVariant* v) {
  return Variant(v ? g_variant_ref_sink(v) : nullptr);
}

Variant lookup(GVariant* vardict, const char* key) {
  // A null or a value of another type gives null, so callers can pass an answer on without
  // checking it first.
  if (!vardict || !g_variant_is_of_type(vardict, G_VARIANT_TYPE_VARDICT)) return nullptr;
  return Variant(g_variant_lookup_value(vardict, key, nullptr));
}

namespace {

// Takes over the error and frees it; a null error reads as "no answer".
std::string take_error(GError* error, const std::string& what) {
  std::string message = what + ": " + (error && error->message ? error->message : "no answer");
  if (error) g_error_free(error);
  return message;
}

struct Handler {
  std::function<void(GVariant*)> fn;
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
  static_cast<Handler*>(data)->fn(parameters);
}

// GDBus calls this when it is done with the subscription, so the Handler is not deleted at
// unsubscribe itself.
void free_handler(gpointer data) {
  delete static_cast<Handler*>(data);
}

}  // namespace

struct PortalBus::State {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<unsigned> tokens{0};

  ~State() {
    if (connection) g_object_unref(connection);
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // Runs fn on the loop's thread and waits for it.
  void run_on_loop(std::function<void()> fn) {
    struct Job {
      std::function<void()> fn;
      std::promise<void> done;
    };
    auto job = std::make_unique<Job>();
    job->fn = std::move(fn);
    auto done = job->done.get_future();
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->fn();
          j->done.set_value();
          return G_SOURCE_REMOVE;
        },
        job.release(), [](gpointer data) { delete static_cast<Job*>(data); });
    done.wait();
  }

  unsigned subscribe(const std::string& interface, const std::string& member, const std::string& path,
                     std::function<void(GVariant*)> fn) {
    unsigned id = 0;
    // GDBus delivers a signal on the thread-default context of the thread that subscribed, so the
    // subscription has to be made on the loop's thread. An empty path matches signals from any
    // object.
    run_on_loop([&] {
      id = g_dbus_connection_signal_subscribe(
          connection, kPortalName, interface.c_str(), member.c_str(), path.empty() ? nullptr : path.c_str(),
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, new Handler{std::move(fn)}, free_handler);
    });
    return id;
  }

  // GDBus takes this from any thread; a handler that already runs finishes first on the loop.
  void unsubscribe(unsigned id) { g_dbus_connection_signal_unsubscribe(connection, id); }
};

PortalBus::PortalBus() : state_(std::make_shared<State>()) {
  // Only a bus the session already has: GLib would otherwise start a bus daemon of its own
  // (autolaunch), which nobody would ever stop.
  const char* address_set = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty variable counts as unset. Either an address or a socket named "bus" in the runtime
  // directory is enough, and the error_code keeps a failed file check from throwing.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!(address_set && *address_set) &&
      !(runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)))
    throw PortalError("No session bus");
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) throw PortalError(take_error(error, "No session bus"));
  // A connection of its own: a remote desktop session ends with the connection that made it, so it
  // must not be shared with (and closed by) any other part of the process.
  state_->connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!state_->connection) throw PortalError(take_error(error, "Cannot connect to the session bus"));
  // Losing the session bus must not end the whole process.
  g_dbus_connection_set_exit_on_close(state_->connection, FALSE);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  std::promise<void> running;
  auto started = running.get_future();
  // The thread holds its own share of the State, so the context and the loop outlast the run even
  // when the bus is gone first. The promise is set after the context has become the thread's
  // default, and the constructor waits for that.
  std::thread([state = state_, running = std::move(running)]() mutable {
    g_main_context_push_thread_default(state->context);
    g_main_context_invoke(
        state->context,
        [](gpointer p) -> gboolean {
          static_cast<std::promise<void>*>(p)->set_value();
          return G_SOURCE_REMOVE;
        },
        &running);
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  }).detach();
  started.wait();
}

PortalBus::~PortalBus() {
  // Flushed first so that messages still queued go out before the connection closes. Quitting the
  // loop then lets the detached thread end and drop its share of the State.
  g_dbus_connection_flush_sync(state_->connection, nullptr, nullptr);
  g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
  g_main_loop_quit(state_->loop);
}

std::uint32_t PortalBus::interface_version(const std::string& interface) {
  GError* error = nullptr;
  // Waits at most 5 seconds. A failed call and a version that is not a uint32 both end as 0.
  GVariant* reply = g_dbus_connection_call_sync(
      state_->connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface.c_str(), "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return 0;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::uint32_t version =
      g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return version;
}

Variant PortalBus::call(const std::string& interface, const std::string& method, GVariant* parameters,
                        GUnixFDList* fds_in, FdList* fds_out) {
  GError* error = nullptr;
  GUnixFDList* out = nullptr;
  // Blocks for at most 10 seconds and takes over floating parameters. The caller keeps its own
  // reference to fds_in; fds_out becomes null when the reply carries no descriptors.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      state_->connection, kPortalName, kPortalPath, interface.c_str(), method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, fds_in, fds_out ? &out : nullptr, nullptr, &error);
  if (!reply) throw PortalError(take_error(error, interface + "." + method));
  if (fds_out) fds_out->reset(out);
  return Variant(reply);
}

std::string PortalBus::create_session(const std::string& interface, const std::string& session_token,
                                      std::chrono::milliseconds bound) {
  // Two tokens go in: handle_token names the Request that carries this answer,
  // session_handle_token the session that outlives it.
  Variant created = request(
      interface, "CreateSession",
      [&](const std::string& token) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&b, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        return g_variant_new("(@a{sv})", g_variant_builder_end(&b));
      },
      bound);
  Variant handle = lookup(created.get(), "session_handle");
  if (!handle || !g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING)) return {};
  // Copied into the returned string before handle releases the variant that owns the text.
  return g_variant_get_string(handle.get(), nullptr);
}

std::string PortalBus::new_token() {
  // The counter is atomic because threads may draw tokens at once; the first is "wrenfold1".
  return "wrenfold" + std::to_string(++state_->tokens);
}

Variant PortalBus::request(const std::string& interface, const std::string& method,
                           const std::function<GVariant*(const std::string& token)>& parameters,
                           std::chrono::milliseconds bound) {
  // The Request object's path is known before the call: subscribe first, so that a quick answer
  // is not missed.
  std::string token = new_token();
  // The + 1 skips the colon of the unique name. With the name ":1.42" and the token "wrenfold7"
  // the path ends in "/request/1_42/wrenfold7".
  std::string sender = g_dbus_connection_get_unique_name(state_->connection) + 1;
  for (char& c : sender)
    if (c == '.') c = '_';
  std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::pair<std::uint32_t, Variant>> response;
  };
  // Shared with the handler, which may still be running on the loop's thread after this call has
  // returned or thrown.
  auto answer = std::make_shared<Answer>();
  unsigned id =
      state_->subscribe("org.freedesktop.portal.Request", "Response", path, [answer](GVariant* params) {
        // Stays 2 when the signal has an unexpected shape, so a malformed answer ends in
        // PortalError below.
        std::uint32_t code = 2;
        GVariant* results = nullptr;
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})")))
          g_variant_get(params, "(u@a{sv})", &code, &results);
        std::lock_guard lock(answer->mutex);
        answer->response.emplace(code, Variant(results));
        answer->cv.notify_all();
      });
  // Declared before the call so that the subscription is dropped on every way out, exceptions
  // included.
  struct Unsubscribe {
    State& s;
    unsigned id;
    ~Unsubscribe() { s.unsubscribe(id); }
  } unsubscribe{*state_, id};

  Variant handle = call(interface, method, parameters(token));
  const gchar* returned = nullptr;
  g_variant_get(handle.get(), "(&o)", &returned);
  // On another path the Response would pass the subscription by, and the wait would run out for
  // nothing.
  if (returned && path != returned)
    throw PortalError(interface + "." + method + ": the portal answered on an unexpected request path");

  std::unique_lock lock(answer->mutex);
  // The condition is checked before sleeping, so a Response that came during the call is taken at
  // once.
  if (!answer->cv.wait_for(lock, bound, [&] { return answer->response.has_value(); })) {
    // The handler needs this mutex; holding it through the Close call could stall the loop's
    // thread for up to 2 seconds.
    lock.unlock();
    g_dbus_connection_call_sync(state_->connection, kPortalName, path.c_str(),
                                "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    throw PortalError(interface + "." + method + ": no answer from the desktop");
  }
  // Code 0 is success and 1 a cancel by the user. The move is spelled out at the return because a
  // structured binding is not moved implicitly.
  auto [code, results] = std::move(*answer->response);
  if (code == 1) throw PortalRefused(interface + "." + method + ": refused");
  if (code != 0) throw PortalError(interface + "." + method + ": the desktop could not do it");
  return std::move(results);
}

std::unique_ptr<PortalBus::Subscription> PortalBus::subscribe(const std::string& interface,
                                                              const std::string& member,
                                                              std::function<void(GVariant*)> handler) {
  // Limited to signals from the portal's main object, unlike request, which listens on the path of
  // a single Request.
  return std::make_unique<Subscription>(
      state_, state_->subscribe(interface, member, kPortalPath, std::move(handler)));
}

PortalBus::Subscription::~Subscription() {
  // The subscription's share of the State keeps the connection object valid here, even after the
  // PortalBus is gone.
  state_->unsubscribe(id_);
}

void PortalBus::close_session(const std::string& session_handle) {
  // Waits at most 2 seconds; the null error argument is what drops a failure, such as a session
  // already closed.
  g_dbus_connection_call_sync(state_->connection, kPortalName, session_handle.c_str(),
                              "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

}  // namespace wf::platform::linux_os::wayland
