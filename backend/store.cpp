// SPDX-License-Identifier: GPL-3.0-or-later
#include "store.h"

#include <sqlite3.h>

#include <memory>

#include "platform/files.h"
#include "resources.h"

namespace wf::local_backend {
namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

int kind_value(TokenKind k) {
  return static_cast<int>(k);
}

class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
      throw StoreError(std::string("database: ") + sqlite3_errmsg(db));
    stmt_.reset(s);
  }
  Query& bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Query& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_.get(), i, v);
    return *this;
  }
  // True while a row is there.
  bool step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (rc == SQLITE_CONSTRAINT) throw DuplicateUser("constraint");
    throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
  }
  std::string text(int col) {
    auto p = sqlite3_column_text(stmt_.get(), col);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }
  std::int64_t integer(int col) { return sqlite3_column_int64(stmt_.get(), col); }
  bool is_null(int col) { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  Stmt stmt_;
};

constexpr const char* kUserColumns = "id, email, password_hash, plan, confirmed, created_at";

User read_user(Query& q) {
  User u;
  u.id = q.integer(0);
  u.email = q.text(1);
  u.password_hash = q.text(2);
  u.plan = q.text(3);
  u.confirmed = q.integer(4) != 0;
  u.created_at = q.integer(5);
  return u;
}

}  // namespace

Store::Store(const std::filesystem::path& path) {
  // The file is made owner-only before SQLite opens it; its journal files take the same mode (on
  // Windows they inherit the data folder's access list).
  try {
    platform::append_file(path, "", platform::FileAccess::owner_only);
  } catch (const platform::FileError& e) {
    throw StoreError(std::string("cannot open database: ") + e.what());
  }
  // SQLite takes file names in UTF-8 on every system.
  if (sqlite3_open_v2(utf8(path).c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open database " + utf8(path) + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA foreign_keys=ON");
  exec(
      "CREATE TABLE IF NOT EXISTS users ("
      " id INTEGER PRIMARY KEY,"
      " email TEXT NOT NULL UNIQUE COLLATE NOCASE,"
      " password_hash TEXT NOT NULL,"
      " plan TEXT NOT NULL DEFAULT 'free',"
      " confirmed INTEGER NOT NULL DEFAULT 0,"
      " created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')))");
  exec(
      "CREATE TABLE IF NOT EXISTS tokens ("
      " hash TEXT NOT NULL,"
      " kind INTEGER NOT NULL,"
      " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
      " expires_at INTEGER NOT NULL,"
      " used_at INTEGER,"
      " PRIMARY KEY (kind, hash))");
  // Databases written before refresh tokens had a reuse window lack the column.
  bool has_used_at = false;
  {
    Query q(db_, "SELECT name FROM pragma_table_info('tokens')");
    while (q.step())
      if (q.text(0) == "used_at") has_used_at = true;
  }
  if (!has_used_at) exec("ALTER TABLE tokens ADD COLUMN used_at INTEGER");
  exec(
      "CREATE TABLE IF NOT EXISTS usage_daily ("
      " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
      " day TEXT NOT NULL,"
      " tokens_used INTEGER NOT NULL DEFAULT 0,"
      " PRIMARY KEY (user_id, day))");
}

Store::~Store() {
  sqlite3_close(db_);
}

void Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw StoreError("database: " + msg);
  }
}

User Store::create_user(const std::string& email, const std::string& password_hash, bool confirmed) {
  std::lock_guard lock(mutex_);
  Query q(db_, "INSERT INTO users (email, password_hash, confirmed) VALUES (?, ?, ?)");
  q.bind(1, email).bind(2, password_hash).bind(3, std::int64_t{confirmed ? 1 : 0});
  q.step();
  Query r(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?").c_str());
  r.bind(1, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_)));
  if (!r.step()) throw StoreError("database: user vanished");
  return read_user(r);
}

std::optional<User> Store::find_user(const std::string& email) {
  std::lock_guard lock(mutex_);
  Query q(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE email = ?").c_str());
  q.bind(1, email);
  if (!q.step()) return std::nullopt;
  return read_user(q);
}

std::optional<User> Store::find_user(std::int64_t id) {
  std::lock_guard lock(mutex_);
  Query q(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?").c_str());
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return read_user(q);
}

void Store::confirm_user(std::int64_t id) {
  std::lock_guard lock(mutex_);
  Query(db_, "UPDATE users SET confirmed = 1 WHERE id = ?").bind(1, id).step();
}

void Store::set_password(std::int64_t id, const std::string& password_hash) {
  std::lock_guard lock(mutex_);
  Query(db_, "UPDATE users SET password_hash = ? WHERE id = ?").bind(1, password_hash).bind(2, id).step();
}

bool Store::set_plan(const std::string& email, const std::string& plan) {
  std::lock_guard lock(mutex_);
  Query(db_, "UPDATE users SET plan = ? WHERE email = ?").bind(1, plan).bind(2, email).step();
  return sqlite3_changes(db_) > 0;
}

void Store::add_token(TokenKind kind, const std::string& token_hash, std::int64_t user_id,
                      std::int64_t expires_at) {
  std::lock_guard lock(mutex_);
  Query(db_, "INSERT OR REPLACE INTO tokens (hash, kind, user_id, expires_at) VALUES (?, ?, ?, ?)")
      .bind(1, token_hash)
      .bind(2, std::int64_t{kind_value(kind)})
      .bind(3, user_id)
      .bind(4, expires_at)
      .step();
}

std::optional<std::int64_t> Store::token_user(TokenKind kind, const std::string& token_hash,
                                              std::int64_t now) {
  std::lock_guard lock(mutex_);
  Query q(db_, "SELECT user_id FROM tokens WHERE kind = ? AND hash = ? AND expires_at > ?");
  q.bind(1, std::int64_t{kind_value(kind)}).bind(2, token_hash).bind(3, now);
  if (!q.step()) return std::nullopt;
  return q.integer(0);
}

bool Store::take_token(TokenKind kind, const std::string& token_hash) {
  std::lock_guard lock(mutex_);
  Query(db_, "DELETE FROM tokens WHERE kind = ? AND hash = ?")
      .bind(1, std::int64_t{kind_value(kind)})
      .bind(2, token_hash)
      .step();
  return sqlite3_changes(db_) > 0;
}

std::optional<Store::RefreshUse> Store::use_refresh_token(const std::string& token_hash, std::int64_t now,
                                                          std::int64_t reuse_window) {
  std::lock_guard lock(mutex_);
  Query q(db_, "SELECT user_id, used_at FROM tokens WHERE kind = ? AND hash = ? AND expires_at > ?");
  q.bind(1, std::int64_t{kind_value(TokenKind::refresh)}).bind(2, token_hash).bind(3, now);
  if (!q.step()) return std::nullopt;
  const std::int64_t user = q.integer(0);
  if (q.is_null(1)) {
    Query(db_, "UPDATE tokens SET used_at = ? WHERE kind = ? AND hash = ? AND used_at IS NULL")
        .bind(1, now)
        .bind(2, std::int64_t{kind_value(TokenKind::refresh)})
        .bind(3, token_hash)
        .step();
    return RefreshUse{user, true};
  }
  if (now - q.integer(1) <= reuse_window) return RefreshUse{user, false};
  return std::nullopt;
}

void Store::end_sessions(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  Query(db_, "DELETE FROM tokens WHERE user_id = ? AND kind IN (?, ?)")
      .bind(1, user_id)
      .bind(2, std::int64_t{kind_value(TokenKind::access)})
      .bind(3, std::int64_t{kind_value(TokenKind::refresh)})
      .step();
}

void Store::purge_expired_tokens(std::int64_t now) {
  std::lock_guard lock(mutex_);
  Query(db_, "DELETE FROM tokens WHERE expires_at <= ?").bind(1, now).step();
}

std::int64_t Store::tokens_used(std::int64_t user_id, const std::string& day) {
  std::lock_guard lock(mutex_);
  Query q(db_, "SELECT tokens_used FROM usage_daily WHERE user_id = ? AND day = ?");
  q.bind(1, user_id).bind(2, day);
  return q.step() ? q.integer(0) : 0;
}

void Store::add_usage(std::int64_t user_id, const std::string& day, std::int64_t tokens) {
  std::lock_guard lock(mutex_);
  Query(db_,
        "INSERT INTO usage_daily (user_id, day, tokens_used) VALUES (?, ?, ?)"
        " ON CONFLICT (user_id, day) DO UPDATE SET tokens_used = tokens_used + excluded.tokens_used")
      .bind(1, user_id)
      .bind(2, day)
      .bind(3, tokens)
      .step();
}

std::vector<UsageRow> Store::usage_rows(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  Query q(db_,
          "SELECT users.plan, usage_daily.tokens_used, usage_daily.day FROM usage_daily"
          " JOIN users ON users.id = usage_daily.user_id WHERE usage_daily.user_id = ?"
          " ORDER BY usage_daily.day DESC");
  q.bind(1, user_id);
  std::vector<UsageRow> rows;
  while (q.step()) rows.push_back({q.text(0), q.integer(1), q.text(2)});
  return rows;
}

}  // namespace wf::local_backend
