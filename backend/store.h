// SPDX-License-Identifier: GPL-3.0-or-later
// The local backend's state: accounts, hashed tokens and daily usage, kept in one SQLite database.
// One connection, used under a lock, so it may be called from the server's worker threads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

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

class Store {
 public:
  // Opens (and creates when needed, readable by its owner only) the database file.
  explicit Store(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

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
  // Spends a refresh token and gives its user. A token spent less than `reuse_window` seconds ago
  // answers again (its first answer may never have reached the client), with `first` false; later it
  // is refused.
  struct RefreshUse {
    std::int64_t user = 0;
    bool first = true;
  };
  std::optional<RefreshUse> use_refresh_token(const std::string& token_hash, std::int64_t now,
                                              std::int64_t reuse_window);
  // Ends every access and refresh token of a user (after a new password).
  void end_sessions(std::int64_t user_id);
  void purge_expired_tokens(std::int64_t now);

  std::int64_t tokens_used(std::int64_t user_id, const std::string& day);
  void add_usage(std::int64_t user_id, const std::string& day, std::int64_t tokens);
  // The user's rows, newest day first.
  std::vector<UsageRow> usage_rows(std::int64_t user_id);

 private:
  void exec(const char* sql);
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

}  // namespace wf::local_backend
