// SPDX-License-Identifier: GPL-3.0-or-later
#include "account/backend_launcher.h"

#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/services.h"
#include "platform/user_folders.h"
#include "storage/config.h"
#include "support/log.h"
#include "support/threads.h"

namespace fs = std::filesystem;

namespace wf::backend_launcher {

// Keeps a backend on this machine running while the app needs it. install() puts a
// LaunchingHttpClient in front of the HTTP client in services(); a request to the launcher's
// address then passes through Launcher::ensure(), which starts the program if nothing answers and
// polls until something does. Transport failures flow back through connection_failed(), so that a
// later request looks again. The free functions find the launcher through services() at each call,
// so they follow whichever client is in place.
std::optional<int> own_port(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!url.starts_with(host)) continue;
    const std::string_view digits = url.substr(host.size());
    int port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The number must fill the whole rest: "8000/x" stops at the slash, so end falls short and the
    // address is refused. A number too large for int is reported in ec.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '+')
      return std::nullopt;
    // from_chars accepts a minus sign, so "-5" gets this far and is refused here, as are 0 and
    // 65536.
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
  }
  return std::nullopt;
}

Launcher::Launcher(Options options, std::shared_ptr<platform::Processes> processes,
                   std::shared_ptr<platform::HttpClient> http, std::shared_ptr<platform::Clock> clock)
    : options_(std::move(options)),
      processes_(std::move(processes)),
      http_(std::move(http)),
      clock_(std::move(clock)) {
  origin_ = options_.base_url;
  // ours() looks at the character right after the origin and answers() appends its own slash, so
  // both need it without one.
  if (origin_.ends_with('/')) origin_.pop_back();
}

std::vector<std::string> Launcher::arguments() const {
  std::vector<std::string> args{"--port", std::to_string(options_.port), "--data-dir",
                                options_.placement.data_dir.string()};
  // The anonymous key is public; it is named only when the app was given another one.
  if (options_.anon_key != config::default_anon_key()) {
    args.push_back("--anon-key");
    args.push_back(options_.anon_key);
  }
  return args;
}

// Any HTTP answer counts: the service is up and serving.
bool Launcher::answers() {
  platform::HttpRequest probe;
  probe.url = origin_ + "/";
  probe.connect_timeout = probe.read_timeout = std::chrono::milliseconds(1000);
  try {
    http_->send(probe);
    return true;
  } catch (const platform::HttpTransportError&) {
    return false;
  }
}

void Launcher::ensure() {
  std::lock_guard start(start_mutex_);
  // Checked under the lock, so a caller that waited behind another start while stop() ran does not
  // begin a new one.
  if (ended_) throw LocalServiceUnavailable("the app is ending");
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(child_mutex_);
    child = child_;
  }
  // A living child needs no probe: start_mutex_ is held until a start has succeeded or failed, so
  // callers that get here do not meet one still coming up.
  if (child && child->alive()) return;
  // A backend found running is taken at its word until connection_failed() clears the flag, which
  // spares a probe before each request.
  if (!child && external_) return;
  if (child) {
    support::log::wrenfold("The offline service (process " + std::to_string(child->id()) +
                           ") has ended; starting it again.");
    std::lock_guard lock(child_mutex_);
    child_.reset();
  }
  if (answers()) {
    // exchange gives the old value, so the line is logged when the flag turns on and not at each
    // later probe.
    if (!external_.exchange(true)) support::log::wrenfold("A backend already answers at " + origin_ + ".");
    failed_ = false;
    return;
  }

  platform::ProgramLaunch launch;
  launch.program = options_.placement.program;
  launch.args = arguments();
  launch.log_file = options_.placement.data_dir / "server.log";
  // Always throws, so the code after a call to it runs only when that step succeeded.
  auto fail = [&](const std::string& why) {
    failed_ = true;
    support::log::wrenfold("The offline service could not be started: " + why);
    throw LocalServiceUnavailable("the offline service could not be started: " + why);
  };
  std::error_code ec;
  if (!fs::exists(launch.program, ec)) fail(launch.program.string() + " is missing");
  // A folder made here is the owner's only, as the service makes its own.
  if (fs::create_directories(options_.placement.data_dir, ec))
    fs::permissions(options_.placement.data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  try {
    child = processes_->start(launch);
  } catch (const platform::ProcessStartError& e) {
    fail(e.what());
  }
  {
    std::lock_guard lock(child_mutex_);
    // Stored before the wait for an answer, so that stop() can end the program while it is still
    // starting.
    child_ = child;
  }
  // stop() sets ended_ before it takes child_, and here child_ is stored before ended_ is read.
  // Whichever way the two interleave, at least one side sees the other and the program is stopped.
  if (ended_) {  // the app began to end meanwhile
    child->stop(STOP_GRACE);
    throw LocalServiceUnavailable("the app is ending");
  }
  support::log::wrenfold("Starting the offline service (process " + std::to_string(child->id()) + ", log " +
                         launch.log_file.string() + ").");
  const double begun = clock_->now();
  for (;;) {
    if (answers()) break;
    if (!child->alive()) {
      std::lock_guard lock(child_mutex_);
      child_.reset();
      fail("it ended at once; see " + launch.log_file.string());
    }
    // The bound is checked between probes, so the wait can exceed 15 seconds by the length of the
    // last probe and pause.
    if (clock_->now() - begun >= START_BOUND_SECONDS) {
      // A program that runs but does not answer is ended and forgotten; left in child_, it would
      // pass the alive() check on the next use.
      child->stop(STOP_GRACE);
      std::lock_guard lock(child_mutex_);
      child_.reset();
      fail("it did not answer at " + origin_ + " within " + std::to_string(int(START_BOUND_SECONDS)) +
           " seconds; see " + launch.log_file.string());
    }
    clock_->sleep(POLL_SECONDS);
  }
  failed_ = false;
  support::log::wrenfold("The offline service answers at " + origin_ + ".");
}

void Launcher::stop() {
  // Set without taking start_mutex_, which a start in progress may hold for many seconds.
  ended_ = true;
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(child_mutex_);
    // Moving the pointer out leaves child_ empty, so a second call finds nothing to stop. A
    // backend that was merely found running has no child here and is left alone.
    child = std::move(child_);
  }
  if (child && child->alive()) {
    child->stop(STOP_GRACE);
    support::log::wrenfold("Stopped the offline service.");
  }
}

void Launcher::connection_failed() {
  // Matters only for a backend the app did not start; while a child of its own is alive, ensure()
  // returns before reading this flag.
  external_ = false;
}

LaunchingHttpClient::LaunchingHttpClient(std::shared_ptr<Launcher> launcher,
                                         std::shared_ptr<platform::HttpClient> inner)
    : launcher_(std::move(launcher)), inner_(std::move(inner)) {}

bool LaunchingHttpClient::ours(const std::string& url) const {
  const std::string& o = launcher_->origin();
  return url.starts_with(o) && (url.size() == o.size() || url[o.size()] == '/' || url[o.size()] == '?');
}

platform::HttpResponse LaunchingHttpClient::send(const platform::HttpRequest& request) {
  if (!ours(request.url)) return inner_->send(request);
  // Outside the try block, so a failed start is not also reported as a lost connection.
  launcher_->ensure();
  try {
    return inner_->send(request);
  } catch (const platform::HttpTransportError&) {
    // The request is not sent again: the caller gets the original exception, and the next request
    // makes ensure() probe afresh.
    launcher_->connection_failed();
    throw;
  }
}

void LaunchingHttpClient::stream(const platform::HttpRequest& request,
                                 const std::function<void(int)>& on_status,
                                 const std::function<void(std::string_view)>& on_line) {
  if (!ours(request.url)) return inner_->stream(request, on_status, on_line);
  launcher_->ensure();
  try {
    inner_->stream(request, on_status, on_line);
  } catch (const platform::HttpTransportError&) {
    launcher_->connection_failed();
    throw;
  }
}

namespace {

std::mutex g_mutex;
std::optional<Placement> g_placement;

std::shared_ptr<Launcher> launcher() {
  // Gives null when the client in services() is a plain one, which the functions below take as
  // having no offline service to manage.
  const auto http = std::dynamic_pointer_cast<LaunchingHttpClient>(platform::services().http);
  return http ? http->launcher() : nullptr;
}

}  // namespace

void set_placement(Placement placement) {
  std::lock_guard lock(g_mutex);
  // Read only by install(), which copies it into the launcher's options; a placement set after
  // that does not reach the launcher.
  g_placement = std::move(placement);
}

void install() {
  auto& s = platform::services();
  const auto& v = config::values();
  const auto port = own_port(v.SUPABASE_URL);
  if (!s.processes || !s.http || !port) return;
  // A second wrapper would put one launcher in front of another, each with its own child and
  // flags.
  if (launcher()) return;
  std::lock_guard lock(g_mutex);
  Options o;
  o.base_url = v.SUPABASE_URL;
  o.port = *port;
  o.anon_key = v.SUPABASE_ANON_KEY;
  if (g_placement) {
    o.placement = *g_placement;
  } else {
    o.placement.program = platform::executable_dir() / s.processes->program_file_name(PROGRAM);
    o.placement.data_dir = platform::local_data_base() / PROGRAM;
  }
  // The launcher must get the client as it is before the next line replaces it. Probing through
  // the wrapper would call ensure() again on the thread that already holds start_mutex_.
  auto l = std::make_shared<Launcher>(std::move(o), s.processes, s.http, s.clock);
  s.http = std::make_shared<LaunchingHttpClient>(std::move(l), s.http);
}

void start_in_background() {
  auto l = launcher();
  if (!l) return;
  // The lambda holds its own shared pointer, so the launcher outlives the detached thread's work
  // even if services() gets another client.
  support::threads::start_detached([l] {
    try {
      l->ensure();
    } catch (const LocalServiceUnavailable&) {
      // Said in the log; the next use tries again and tells the user.
    }
  });
}

void stop() {
  if (auto l = launcher()) l->stop();
}

std::string no_connection_text(std::string_view internet_text) {
  auto l = launcher();
  if (!l) return std::string(internet_text);
  // failed() stays true from a failed start until a later ensure() finds or starts a service, so
  // the two texts tell a service that would not start from one that gave no answer.
  return l->failed() ? NOT_STARTED_TEXT : NOT_ANSWERING_TEXT;
}

std::shared_ptr<Launcher> current() {
  return launcher();
}

}  // namespace wf::backend_launcher
