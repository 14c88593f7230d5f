// SPDX-License-Identifier: GPL-3.0-or-later
// The running backend's parts, shared by the files of its routes: the authentication routes, the
// usage table, the functions and the wiring of the HTTP server.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "corrector.h"
#include "guarded_http.h"
#include "mail.h"
#include "model_service.h"
#include "server.h"
#include "sign_in_guard.h"
#include "store.h"

namespace wf::local_backend {

constexpr std::int64_t kRefreshTtl = 30LL * 24 * 3600;
constexpr std::int64_t kConfirmTtl = 24LL * 3600;
constexpr std::int64_t kRecoveryTtl = 3600;
constexpr std::size_t kWorkers = 128;
// Connections waiting to be accepted: a burst of clients at once is queued, not reset.
constexpr int kBacklog = 512;
// A password hash waits this long at most for its turn (see Options::hashes_at_once).
constexpr std::chrono::milliseconds kHashPatience{10000};
// Failed sign-ins cost nothing at first; after that each one doubles the wait before the next try,
// up to a minute: per account after 5, per client address (many accounts tried from one place)
// after 20.
constexpr int kFreeFailuresPerAccount = 5;
constexpr int kFreeFailuresPerAddress = 20;
constexpr std::chrono::seconds kLongestSignInWait{60};

void log_line(const std::string& message);

struct LocalBackend::Impl {
  using Request = httplib::Request;
  using Response = httplib::Response;
  using json = nlohmann::json;

  Options options;
  std::unique_ptr<Store> store;
  std::unique_ptr<Corrector> corrector;
  std::unique_ptr<Mailer> mailer;
  std::unique_ptr<ModelService> models;  // the organisation's model service, when it has one
  GuardedServer http;
  HashGate hash_gate{options.hashes_at_once, options.hashes_waiting};
  // Counted in the store, so that every process on one database slows the same keys.
  std::unique_ptr<FailureThrottle> account_failures, address_failures;
  int port = 0;
  std::thread thread;
  std::atomic<std::int64_t> last_purge{0};
  std::string dummy_hash;  // checked against for unknown addresses

  explicit Impl(Options o);
  // Where the mails' links and the manifest point: the public address when the backend is behind a
  // proxy, else its own.
  std::string base_url() const {
    return options.public_url.empty() ? "http://127.0.0.1:" + std::to_string(port) : options.public_url;
  }

  // authentication (auth_routes.cpp)
  // The address a request came from, as the sign-in throttle counts it.
  std::string client_address(const Request& req) const;
  // False (and a log line) when the mail could not be sent.
  bool send_mail(const std::string& to, const std::string& subject, const std::string& link);
  json session_for(const User& u);
  static json user_json(const User& u);
  std::optional<User> bearer_user(const Request& req);
  void token(const Request& req, Response& res);
  static void too_many(Response& res, const std::string& message, std::chrono::seconds wait);
  void signup(const Request& req, Response& res);
  void recover(const Request& req, Response& res);
  void verify_page(const Request& req, Response& res);
  void verify_submit(const Request& req, Response& res);

  // the usage table (usage_route.cpp)
  void usage_daily(const Request& req, Response& res);

  // the functions (function_routes.cpp)
  std::optional<User> function_user(const Request& req, Response& res);
  void correct(const Request& req, Response& res);
  void voice(const Request& req, Response& res);
  void speak(const User& u, const json& body, Response& res);
  void classify(const User& u, const json& body, Response& res);

  // storage and wiring (server.cpp)
  void manifest(const Request& req, Response& res);
  static std::string allowed_methods(const std::string& path);
  bool needs_apikey(const std::string& path) const;
  void routes();
  httplib::Server::HandlerResponse pre_routing(const Request& req, Response& res);
  void errors();
};

}  // namespace wf::local_backend
