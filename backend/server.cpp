// SPDX-License-Identifier: GPL-3.0-or-later
// The backend's HTTP server: what every request passes before its route (size, method, apikey),
// the routes, the error answers and the log line of each request, and the update manifest.
#include "server.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "backend_state.h"
#include "credentials.h"
#include "http_answers.h"
#include "platform/files.h"
#include "platform/listen_socket.h"
#include "support/log.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace wf::local_backend {
namespace {

ConnectionLimits connection_limits(const Options& o) {
  ConnectionLimits l;
  l.max_body = o.max_body;
  return l;
}

}  // namespace

void log_line(const std::string& message) {
  wf::support::log::line("[local-backend] " + message);
}

LocalBackend::Impl::Impl(Options o) : options(std::move(o)), http(connection_limits(options)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  if (options.data_dir.empty()) options.data_dir = default_data_dir();
  // A folder made here is the owner's only; one given that already exists keeps its permissions.
  platform::create_owner_folder(options.data_dir);
  fs::create_directories(options.data_dir / "storage");
  store = open_store(options.database, options.data_dir);
  account_failures = std::make_unique<FailureThrottle>(*store, kFreeFailuresPerAccount, kLongestSignInWait);
  address_failures = std::make_unique<FailureThrottle>(*store, kFreeFailuresPerAddress, kLongestSignInWait);
  corrector = std::make_unique<Corrector>(LexiconPaths{options.word_lists, options.language_model});
  // Without an SMTP server, mails go to outbox.txt in the data folder (owner-only), and the log says so.
  mailer = options.smtp ? smtp_mailer(*options.smtp) : outbox_mailer(options.data_dir / "outbox.txt");
  if (options.model_service) models = std::make_unique<ModelService>(*options.model_service);
  dummy_hash = hash_password(random_token());
  routes();
}

void LocalBackend::Impl::manifest(const httplib::Request&, httplib::Response& res) {
  const fs::path p = options.data_dir / "storage" / "latest.json";
  std::error_code ec;
  // Without a published manifest the running version is the latest one.
  if (!fs::is_regular_file(p, ec))
    return send_json(res, 200,
                     {{"version", WRENFOLD_VERSION},
                      {"url", base_url() + "/"},
                      {"notes", "This is the version the local backend was built with."}});
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  res.status = 200;
  res.set_content(ss.str(), "application/json");
}

// The methods a known path answers, as for an Allow header; empty for unknown paths.
std::string LocalBackend::Impl::allowed_methods(const std::string& path) {
  static const std::map<std::string, std::string> known = {
      {"/auth/v1/token", "POST"},
      {"/auth/v1/signup", "POST"},
      {"/auth/v1/recover", "POST"},
      {"/auth/v1/verify", "GET, HEAD, POST"},
      {"/rest/v1/usage_daily", "GET, HEAD"},
      {"/functions/v1/correct", "POST"},
      {"/functions/v1/voice", "POST"},
      {"/storage/v1/object/public/Wrenfold/latest.json", "GET, HEAD"}};
  auto it = known.find(path);
  return it == known.end() ? std::string() : it->second;
}

bool LocalBackend::Impl::needs_apikey(const std::string& path) const {
  if (path == "/auth/v1/verify") return false;
  return path.rfind("/auth/v1/", 0) == 0 || path.rfind("/rest/v1/", 0) == 0;
}

void LocalBackend::Impl::routes() {
  // Address reuse for quick restarts, but no port sharing: a second server on a taken port must fail.
  http.set_socket_options(
      [](socket_t sock) { platform::set_exclusive_listener(static_cast<std::uintptr_t>(sock)); });
  // The limits of each connection (the head, the body however it is sent, time-outs) are kept by
  // GuardedServer; enough workers stand by that a crowd of slow clients cannot hold up everyone
  // else for long.
  http.set_payload_max_length(options.max_body);
  http.new_task_queue = [] {
    // The server owns and deletes the queue it is given.
    return std::make_unique<httplib::ThreadPool>(kWorkers).release();
  };
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const auto handled = pre_routing(req, res);
    // An answer given here leaves any body unread, so the connection cannot carry another request.
    if (handled == httplib::Server::HandlerResponse::Handled &&
        (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")))
      GuardedServer::close_after_answer();
    return handled;
  });
  auto bind_handler = [this](void (Impl::*f)(const httplib::Request&, httplib::Response&)) {
    return [this, f](const httplib::Request& req, httplib::Response& res) { (this->*f)(req, res); };
  };
  http.Post("/auth/v1/token", bind_handler(&Impl::token));
  http.Post("/auth/v1/signup", bind_handler(&Impl::signup));
  http.Post("/auth/v1/recover", bind_handler(&Impl::recover));
  http.Get("/auth/v1/verify", bind_handler(&Impl::verify_page));
  http.Post("/auth/v1/verify", bind_handler(&Impl::verify_submit));
  http.Get("/rest/v1/usage_daily", bind_handler(&Impl::usage_daily));
  http.Post("/functions/v1/correct", bind_handler(&Impl::correct));
  http.Post("/functions/v1/voice", bind_handler(&Impl::voice));
  http.Get("/storage/v1/object/public/Wrenfold/latest.json", bind_handler(&Impl::manifest));
  errors();
}

// Runs before the body is read: a body that is too large is refused without waiting for it, and so
// are a wrong method and a missing or wrong apikey.
httplib::Server::HandlerResponse LocalBackend::Impl::pre_routing(const httplib::Request& req,
                                                                 httplib::Response& res) {
  {
    if (req.has_header("Content-Length")) {
      const std::string v = req.get_header_value("Content-Length");
      std::size_t n = 0;
      bool number = !v.empty() && v.size() <= 19 && std::all_of(v.begin(), v.end(), ::isdigit);
      if (number) n = std::stoull(v);
      if (!number || n > options.max_body) {
        res.set_header("Connection", "close");
        if (!number)
          send_json(res, 400, {{"code", 400}, {"error", "Bad request."}, {"message", "Bad Content-Length."}});
        else
          send_json(res, 413,
                    {{"code", 413},
                     {"error", "The request body is too large."},
                     {"message", "The request body is too large."}});
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (auto allowed = allowed_methods(req.path);
        !allowed.empty() && allowed.find(req.method) == std::string::npos) {
      res.set_header("Allow", allowed);
      send_json(res, 405,
                {{"code", 405}, {"error", "Method not allowed."}, {"message", "Method not allowed."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!needs_apikey(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    if (!req.has_header("apikey")) {
      send_json(res, 401,
                {{"message", "No API key found in request"},
                 {"hint", "No `apikey` request header or url param was found."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string key = req.get_header_value("apikey");
    if (key.size() != options.anon_key.size() ||
        sodium_memcmp(key.data(), options.anon_key.data(), key.size()) != 0) {
      send_json(res, 401, {{"message", "Invalid API key"}, {"hint", "Double check your anonymous key."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }
}

void LocalBackend::Impl::errors() {
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string reason = res.status == 404   ? "Not found."
                         : res.status == 405 ? "Method not allowed."
                         : res.status == 413 ? "The request body is too large."
                         : res.status == 414 ? "The request address is too long."
                         : res.status < 500  ? "Bad request."
                                             : "Internal error.";
    send_json(res, res.status, {{"code", res.status}, {"error", reason}, {"message", reason}});
  });
  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const json::exception& e) {
      // A member of the wrong type that a handler did not check: the request is at fault.
      log_line("Refused " + req.method + " " + req.path + ": " + e.what());
      return function_error(res, 400, "A member of the request has the wrong type.");
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log_line("Error in " + req.method + " " + req.path + ": " + what);
    send_json(res, 500, {{"code", 500}, {"error", "Internal error"}, {"message", "Internal error"}});
  });
  // Paths only: query strings can carry tokens.
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const int refused = GuardedServer::refused_status();
    log_line(req.method + " " + req.path + " " + std::to_string(refused ? refused : res.status));
  });
}

// Opens the store, builds the corrector and registers the routes, so failures there are thrown
// from here. No port is taken before bind().
LocalBackend::LocalBackend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The listening thread uses the Impl, so it has to end before the members go; destroying a
// std::thread that is still joinable would end the process.
LocalBackend::~LocalBackend() {
  stop();
}

int LocalBackend::bind() {
  if (impl_->options.port == 0) {
    impl_->port = impl_->http.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  } else {
    if (!impl_->http.bind_to_port("127.0.0.1", impl_->options.port))
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port) +
                               " (is another server running there?)");
    impl_->port = impl_->options.port;
  }
  impl_->http.widen_backlog(kBacklog);
  return impl_->port;
}

void LocalBackend::serve() {
  log_line("Listening on http://127.0.0.1:" + std::to_string(impl_->port) + ", data in " +
           utf8(impl_->options.data_dir) +
           (impl_->options.database.empty() ? std::string() : ", accounts in " + impl_->store->where()) +
           (impl_->options.public_url.empty() ? std::string() : ", reached as " + impl_->options.public_url));
  impl_->http.listen_after_bind();
}

// Binding happens on the calling thread, so its exceptions reach the caller; only the listening
// moves to the new thread.
int LocalBackend::start() {
  int p = bind();
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Returned only once the server is running, so the caller can connect, or call stop(), right
  // away.
  return p;
}

// May be called more than once, as the destructor does after an explicit stop: the thread is
// joined only while joinable. After start() it must not be called from a handler, since the join
// would wait for a thread that is itself waiting for that handler.
void LocalBackend::stop() {
  if (!impl_) return;
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Normalises the address as sign-up does, so any spelling in case or outer blanks finds the
// account. False means that no account has it.
bool LocalBackend::set_plan(const std::string& email, const std::string& plan) {
  return impl_->store->set_plan(normalised_email(email), plan);
}

}  // namespace wf::local_backend
