// SPDX-License-Identifier: GPL-3.0-or-later
// The local backend: the authentication service, the usage table, the correction and voice
// functions and the public update manifest, served over HTTP on the loopback interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lexicon.h"
#include "mail.h"
#include "model_service.h"
#include "resources.h"

namespace wf::local_backend {

struct Options {
  int port = 54321;                  // 0 picks a free port
  std::filesystem::path data_dir;    // holds the database, storage/ and outbox.txt
  std::string database;              // a PostgreSQL connection string; empty: SQLite in data_dir
  std::string public_url;            // the address clients use (behind a proxy); empty: 127.0.0.1:port
  bool behind_proxy = false;         // the client's address is the last X-Forwarded-For entry
  std::optional<SmtpSettings> smtp;  // mail through this server; nothing: outbox.txt in data_dir
  std::optional<ModelServiceSettings> model_service;  // nothing: the built-in corrector and voice
  std::string anon_key;                               // the apikey that the auth and table calls must send
  std::int64_t token_ttl = 3600;                      // seconds an access token lives
  bool confirm_email = false;       // sign-up waits for the e-mail link before sign-in works
  std::int64_t refresh_reuse = 10;  // seconds a spent refresh token still answers
  std::filesystem::path word_lists = default_resources().word_lists;
  std::filesystem::path language_model = default_resources().language_model;
  std::filesystem::path cache_dir = default_cache_dir();  // the compiled word data; empty: in memory
  int correction_budget_ms = 2000;  // after this, a correction keeps the remaining unknown words
  // The app's largest request (a recording in a voice conversation) is about 1.4 MB.
  std::size_t max_body = 4 * 1024 * 1024;
  // Password hashes take 64 MiB each: this many run at once, this many more wait for a turn, and
  // the rest are refused with 429.
  std::size_t hashes_at_once = 4;
  std::size_t hashes_waiting = 32;
};

// Daily token allowance of a plan; unknown plans get the free one.
std::int64_t plan_limit(const std::string& plan);
// The local calendar date, YYYY-MM-DD.
std::string today();

class LocalBackend {
 public:
  // Opens the database, the word lists and the language model; throws std::runtime_error when that fails.
  explicit LocalBackend(Options options);
  ~LocalBackend();
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // Binds 127.0.0.1:port (a free one when port is 0) and gives the port; throws when it is taken.
  int bind();
  // Serves until stop(); call bind() first.
  void serve();
  // bind() and serve() on a thread of its own; stop() or the destructor joins it. For tests.
  int start();
  void stop();
  // Sets a user's plan in the database; false when there is no such user.
  bool set_plan(const std::string& email, const std::string& plan);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wf::local_backend
