// SPDX-License-Identifier: GPL-3.0-or-later
// The backend's state: accounts, hashed tokens, daily usage and failed sign-ins, in a SQLite file
// (one machine) or a PostgreSQL database (several backend processes at once). Everything that two
// processes must agree on lives here, so any number of them may serve one database. Safe to call
// from any number of threads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sign_in_guard.h"

namespace wf::local_backend {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by create_user when the address is taken.
class DuplicateUser : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct User {
  std::int64_t id = 0;
  std::string email;
  std::string password_hash;
  std::string plan;
  bool confirmed = false;
  std::int64_t created_at = 0;
};

struct UsageRow {
  std::string plan;
  std::int64_t tokens_used = 0;
  std::string day;  // YYYY-MM-DD
};

// Token kinds kept in the tokens table.
enum class TokenKind { access, refresh, confirm, recovery };

// A refresh token as the database has it.
struct RefreshToken {
  std::int64_t user = 0;
  std::optional<std::int64_t> used_at;  // when it was spent
  std::string reply;                    // the sealed answer of its first use, for repeats
};

// Everything in a store, for copying one into another.
struct StoreContents {
  struct Token {
    std::string hash;
    int kind = 0;
    std::int64_t user_id = 0, expires_at = 0;
    std::optional<std::int64_t> used_at;
    std::string reply;
  };
  struct Usage {
    std::int64_t user_id = 0;
    std::string day;
    std::int64_t tokens_used = 0;
  };
  std::vector<User> users;
  std::vector<Token> tokens;
  std::vector<Usage> usage;
};

class SqlEngine;

// The schema version this build writes; older databases are brought up to it when opened.
constexpr int kSchemaVersion = 2;

class Store final : public FailureLedger {
 public:
  // Brings the engine's database up to kSchemaVersion; throws StoreError for one made by a newer
  // version of the backend.
  explicit Store(std::unique_ptr<SqlEngine> engine);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Where the data lives, for log lines.
  std::string where() const;
  int schema_version();

  User create_user(const std::string& email, const std::string& password_hash, bool confirmed);
  std::optional<User> find_user(const std::string& email);
  std::optional<User> find_user(std::int64_t id);
  void confirm_user(std::int64_t id);
  void set_password(std::int64_t id, const std::string& password_hash);
  // False when there is no such user.
  bool set_plan(const std::string& email, const std::string& plan);

  // Stores the hash of a token; `expires_at` in seconds since the epoch.
  void add_token(TokenKind kind, const std::string& token_hash, std::int64_t user_id,
                 std::int64_t expires_at);
  // The user of a token that exists and has not expired at `now`.
  std::optional<std::int64_t> token_user(TokenKind kind, const std::string& token_hash, std::int64_t now);
  // Removes a token; true when it was there (so a link is used once).
  bool take_token(TokenKind kind, const std::string& token_hash);
  // A refresh token that has not expired at `now`.
  std::optional<RefreshToken> refresh_token(const std::string& token_hash, std::int64_t now);
  // Spends a refresh token that nobody has spent yet, keeping `reply` for its repeats; false when
  // another request (in this process or another) spent it first.
  bool spend_refresh_token(const std::string& token_hash, std::int64_t now, const std::string& reply);
  // Ends every access and refresh token of a user (after a new password).
  void end_sessions(std::int64_t user_id);
  // Removes expired tokens, refresh tokens spent more than an hour before `now`, and failed
  // sign-ins older than `forget_before_ms`.
  void purge_expired(std::int64_t now, std::int64_t forget_before_ms);

  std::int64_t tokens_used(std::int64_t user_id, const std::string& day);
  void add_usage(std::int64_t user_id, const std::string& day, std::int64_t tokens);
  // The user's rows, newest day first.
  std::vector<UsageRow> usage_rows(std::int64_t user_id);

  // Failed sign-ins by key (FailureLedger).
  std::optional<FailureRecord> failures(const std::string& key) override;
  void add_failure(const std::string& key, std::int64_t now_ms, std::int64_t forget_before_ms) override;
  void clear_failures(const std::string& key) override;

  StoreContents contents();
  // Writes `contents` into this store, which must hold no accounts yet; all or nothing.
  void load(const StoreContents& contents);

 private:
  std::unique_ptr<SqlEngine> engine_;
};

// The store that `database` names: a PostgreSQL connection string ("postgresql://...",
// "postgres://..." or "host=... dbname=...") or, when empty, backend.sqlite3 in `data_dir`.
std::unique_ptr<Store> open_store(const std::string& database, const std::filesystem::path& data_dir);
// True for a PostgreSQL connection string.
bool names_postgresql(const std::string& database);

}  // namespace wf::local_backend
