// SPDX-License-Identifier: GPL-3.0-or-later
// The offline service started on demand: when the backend address is this machine's
// (http://127.0.0.1:PORT or http://localhost:PORT) and nothing answers there, the app starts
// wrenfold-local-backend from beside its own executable, waits for it to answer, starts it again
// when it has ended, and stops it when the app ends. A backend that already answered is left alone.
// Every request to that address passes through here first (an HttpClient wrapper), so it waits for
// a start in progress instead of failing.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/process.h"

namespace wf::backend_launcher {

inline constexpr const char* PROGRAM = "wrenfold-local-backend";
inline constexpr double START_BOUND_SECONDS = 15;
inline constexpr double POLL_SECONDS = 0.1;
inline constexpr std::chrono::milliseconds STOP_GRACE{3000};

inline constexpr const char* NOT_STARTED_TEXT =
    "Wrenfold's offline service could not be started. Reinstall Wrenfold, or start "
    "wrenfold-local-backend yourself.";
inline constexpr const char* NOT_ANSWERING_TEXT =
    "Wrenfold's offline service did not answer. Try again; if this keeps happening, restart Wrenfold.";

// The offline service could not be started: missing program, it ended at once, it did not answer in
// time. A transport failure to the callers; the message says which.
class LocalServiceUnavailable : public platform::HttpTransportError {
 public:
  using platform::HttpTransportError::HttpTransportError;
};

// The port of an address the app serves itself: exactly http://127.0.0.1:PORT or
// http://localhost:PORT, with at most a trailing slash. Other addresses, other loopback addresses
// among them, are left to whoever serves them.
std::optional<int> own_port(std::string_view base_url);

// Where the program and its data are.
struct Placement {
  std::filesystem::path program;
  std::filesystem::path data_dir;  // given as --data-dir; its server.log takes the program's output
};

struct Options {
  std::string base_url;  // as configured
  int port = 0;
  std::string anon_key;  // passed as --anon-key only when it is not the built-in key
  Placement placement;
};

class Launcher {
 public:
  Launcher(Options options, std::shared_ptr<platform::Processes> processes,
           std::shared_ptr<platform::HttpClient> http, std::shared_ptr<platform::Clock> clock);

  // Returns once the service answers: at once when it runs, after starting it when it does not.
  // Callers wait while another caller's start is in progress. Throws LocalServiceUnavailable.
  void ensure();
  // The app ends: stops the service if this launcher started it, within the grace; no start after.
  void stop();
  // A request to the address failed in transport: a service that was found running is looked for
  // again on the next use (and started if it has gone).
  void connection_failed();
  // True while the last start failed.
  bool failed() const { return failed_; }
  // The program's arguments.
  std::vector<std::string> arguments() const;
  // The address the launcher serves, without a trailing slash.
  const std::string& origin() const { return origin_; }

 private:
  bool answers();

  Options options_;
  std::string origin_;
  std::shared_ptr<platform::Processes> processes_;
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<platform::Clock> clock_;
  std::mutex start_mutex_;  // one start at a time; callers wait behind it
  std::mutex child_mutex_;  // the started program, also for stop()
  std::shared_ptr<platform::ChildProcess> child_;
  std::atomic<bool> external_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
};

// An HttpClient that runs the launcher's ensure() before each request to the launcher's address and
// passes every request on to the client it wraps.
class LaunchingHttpClient : public platform::HttpClient {
 public:
  LaunchingHttpClient(std::shared_ptr<Launcher> launcher, std::shared_ptr<platform::HttpClient> inner);
  platform::HttpResponse send(const platform::HttpRequest& request) override;
  void stream(const platform::HttpRequest& request, const std::function<void(int status)>& on_status,
              const std::function<void(std::string_view line)>& on_line) override;
  const std::shared_ptr<Launcher>& launcher() const { return launcher_; }

 private:
  bool ours(const std::string& url) const;
  std::shared_ptr<Launcher> launcher_;
  std::shared_ptr<platform::HttpClient> inner_;
};

// The process-wide launcher, set up from platform::services() and config::values() when the
// address is the app's own and services().processes is filled: wraps services().http, and lives as
// long as that client is in place (a test that puts its own services back drops it). Call before
// the system's threads start; once it is in place, again changes nothing. Placement: where the composition
// root says, by default the program beside the executable and data in the user's data folder.
void set_placement(Placement placement);
void install();
// Starts the service on a thread of its own, if there is a launcher (requests wait for it).
void start_in_background();
// Stops the service the app started, if any; for the app's end.
void stop();
// The words for "the backend cannot be reached": `internet_text` for another address, the offline
// service's own words for the app's own address.
std::string no_connection_text(std::string_view internet_text);
// The launcher of the HTTP client in services(), if it is one that starts the offline service.
std::shared_ptr<Launcher> current();

}  // namespace wf::backend_launcher
