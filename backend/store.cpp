// SPDX-License-Identifier: GPL-3.0-or-later
#include "store.h"

#include <chrono>

#include "sql.h"

namespace wf::local_backend {
namespace {

// Connections one backend process keeps to PostgreSQL: requests beyond this wait their turn, so
// several processes stay well inside the server's usual limit of 100.
constexpr std::size_t kPostgresConnections = 8;
// Spent refresh tokens are kept this long (far longer than any reuse window).
constexpr std::int64_t kKeepSpentRefreshTokens = 3600;

std::int64_t kind_value(TokenKind k) {
  return static_cast<std::int64_t>(k);
}

// read_user() takes these by position, so change the order in both places together.
constexpr const char* kUserColumns = "id, email, password_hash, plan, confirmed, created_at";

User read_user(const SqlRow& r) {
  User u;
  u.id = r.integer(0);
  u.email = r.text(1);
  u.password_hash = r.text(2);
  u.plan = r.text(3);
  u.confirmed = r.integer(4) != 0;
  u.created_at = r.integer(5);
  return u;
}

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each step brings a database from the version before it to its own (the first from none).
void sqlite_step(SqlConnection& c, int to) {
  if (to == 1) {
    c.script(
        "CREATE TABLE IF NOT EXISTS users ("
        " id INTEGER PRIMARY KEY,"
        " email TEXT NOT NULL UNIQUE COLLATE NOCASE,"
        " password_hash TEXT NOT NULL,"
        " plan TEXT NOT NULL DEFAULT 'free',"
        " confirmed INTEGER NOT NULL DEFAULT 0,"
        " created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')));"
        "CREATE TABLE IF NOT EXISTS tokens ("
        " hash TEXT NOT NULL,"
        " kind INTEGER NOT NULL,"
        " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " expires_at INTEGER NOT NULL,"
        " used_at INTEGER,"
        " PRIMARY KEY (kind, hash));"
        "CREATE TABLE IF NOT EXISTS usage_daily ("
        " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " day TEXT NOT NULL,"
        " tokens_used INTEGER NOT NULL DEFAULT 0,"
        " PRIMARY KEY (user_id, day))");
    // Databases written before refresh tokens had a reuse window lack the column.
    bool has_used_at = false;
    for (const auto& row : c.run("SELECT name FROM pragma_table_info('tokens')").rows)
      if (row.text(0) == "used_at") has_used_at = true;
    if (!has_used_at) c.script("ALTER TABLE tokens ADD COLUMN used_at INTEGER");
  } else if (to == 2) {
    c.script(
        "ALTER TABLE tokens ADD COLUMN reply TEXT;"
        "CREATE TABLE sign_in_failures ("
        " key TEXT PRIMARY KEY,"
        " failures INTEGER NOT NULL,"
        " last_ms INTEGER NOT NULL)");
  }
}

void postgresql_step(SqlConnection& c, int to) {
  if (to == 1) {
    c.script(
        "CREATE TABLE users ("
        " id BIGSERIAL PRIMARY KEY,"
        " email TEXT NOT NULL,"
        " password_hash TEXT NOT NULL,"
        " plan TEXT NOT NULL DEFAULT 'free',"
        " confirmed INTEGER NOT NULL DEFAULT 0,"
        " created_at BIGINT NOT NULL DEFAULT extract(epoch FROM now())::bigint);"
        "CREATE UNIQUE INDEX users_email ON users (lower(email));"
        "CREATE TABLE tokens ("
        " hash TEXT NOT NULL,"
        " kind INTEGER NOT NULL,"
        " user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " expires_at BIGINT NOT NULL,"
        " used_at BIGINT,"
        " PRIMARY KEY (kind, hash));"
        "CREATE INDEX tokens_user ON tokens (user_id);"
        "CREATE TABLE usage_daily ("
        " user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
        " day TEXT NOT NULL,"
        " tokens_used BIGINT NOT NULL DEFAULT 0,"
        " PRIMARY KEY (user_id, day))");
  } else if (to == 2) {
    c.script(
        "ALTER TABLE tokens ADD COLUMN reply TEXT;"
        "CREATE TABLE sign_in_failures ("
        " key TEXT PRIMARY KEY,"
        " failures INTEGER NOT NULL,"
        " last_ms BIGINT NOT NULL)");
  }
}

int read_version(SqlConnection& c, SqlDialect d) {
  if (d == SqlDialect::sqlite) {
    // A database from before versions were kept reads as 0: the first step, which only adds what is
    // missing, brings it up to date.
    return static_cast<int>(c.run("PRAGMA user_version").rows.at(0).integer(0));
  }
  c.script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  auto rows = c.run("SELECT max(version) FROM schema_version").rows;
  return rows.empty() ? 0 : static_cast<int>(rows[0].integer(0));
}

void write_version(SqlConnection& c, SqlDialect d, int v) {
  if (d == SqlDialect::sqlite) {
    c.script("PRAGMA user_version = " + std::to_string(v));
  } else {
    c.script("DELETE FROM schema_version");
    c.run("INSERT INTO schema_version (version) VALUES ($1)", {std::int64_t{v}});
  }
}

}  // namespace

Store::Store(std::unique_ptr<SqlEngine> engine) : engine_(std::move(engine)) {
  const SqlDialect d = engine_->dialect();
  auto upgrade = [&](SqlConnection& c) {
    // Processes that start together on one server take turns here.
    if (d == SqlDialect::postgresql) c.run("SELECT pg_advisory_xact_lock(7210435)");
    int v = read_version(c, d);
    if (v > kSchemaVersion)
      throw StoreError("the database " + engine_->where() + " has schema version " + std::to_string(v) +
                       ", newer than this backend's " + std::to_string(kSchemaVersion) +
                       ": run the backend that made it, or a newer one");
    const int from = v;
    while (v < kSchemaVersion) {
      ++v;
      if (d == SqlDialect::sqlite)
        sqlite_step(c, v);
      else
        postgresql_step(c, v);
    }
    if (from != kSchemaVersion) write_version(c, d, kSchemaVersion);
  };
  engine_->transaction(upgrade);
}

Store::~Store() = default;

std::string Store::where() const {
  return engine_->where();
}

int Store::schema_version() {
  int v = 0;
  engine_->with_connection([&](SqlConnection& c) { v = read_version(c, engine_->dialect()); });
  return v;
}

namespace {

// Runs one statement on a connection of the engine's.
SqlResult run(SqlEngine& e, const std::string& sql, const std::vector<SqlValue>& params = {}) {
  SqlResult r;
  e.with_connection([&](SqlConnection& c) { r = c.run(sql, params); });
  return r;
}

std::string email_is(SqlDialect d) {
  // SQLite compares the column without case by its collation; PostgreSQL through its index.
  return d == SqlDialect::sqlite ? "email = $1" : "lower(email) = lower($1)";
}

}  // namespace

User Store::create_user(const std::string& email, const std::string& password_hash, bool confirmed) {
  try {
    auto r = run(
        *engine_,
        std::string("INSERT INTO users (email, password_hash, confirmed, created_at) VALUES ($1, $2, $3, $4)"
                    " RETURNING ") +
            kUserColumns,
        {email, password_hash, std::int64_t{confirmed ? 1 : 0}, seconds_now()});
    if (r.rows.empty()) throw StoreError("database: the new account was not returned");
    return read_user(r.rows[0]);
  } catch (const ConstraintError&) {
    throw DuplicateUser("User already registered");
  }
}

std::optional<User> Store::find_user(const std::string& email) {
  auto r = run(*engine_,
               std::string("SELECT ") + kUserColumns + " FROM users WHERE " + email_is(engine_->dialect()),
               {email});
  if (r.rows.empty()) return std::nullopt;
  return read_user(r.rows[0]);
}

std::optional<User> Store::find_user(std::int64_t id) {
  auto r = run(*engine_, std::string("SELECT ") + kUserColumns + " FROM users WHERE id = $1", {id});
  if (r.rows.empty()) return std::nullopt;
  return read_user(r.rows[0]);
}

void Store::confirm_user(std::int64_t id) {
  run(*engine_, "UPDATE users SET confirmed = 1 WHERE id = $1", {id});
}

void Store::set_password(std::int64_t id, const std::string& password_hash) {
  run(*engine_, "UPDATE users SET password_hash = $1 WHERE id = $2", {password_hash, id});
}

bool Store::set_plan(const std::string& email, const std::string& plan) {
  const std::string where =
      engine_->dialect() == SqlDialect::sqlite ? "email = $2" : "lower(email) = lower($2)";
  return run(*engine_, "UPDATE users SET plan = $1 WHERE " + where, {plan, email}).changed > 0;
}

void Store::add_token(TokenKind kind, const std::string& token_hash, std::int64_t user_id,
                      std::int64_t expires_at) {
  run(*engine_,
      "INSERT INTO tokens (hash, kind, user_id, expires_at) VALUES ($1, $2, $3, $4)"
      " ON CONFLICT (kind, hash) DO UPDATE SET user_id = excluded.user_id, expires_at = excluded.expires_at,"
      " used_at = NULL, reply = NULL",
      {token_hash, kind_value(kind), user_id, expires_at});
}

std::optional<std::int64_t> Store::token_user(TokenKind kind, const std::string& token_hash,
                                              std::int64_t now) {
  auto r = run(*engine_, "SELECT user_id FROM tokens WHERE kind = $1 AND hash = $2 AND expires_at > $3",
               {kind_value(kind), token_hash, now});
  if (r.rows.empty()) return std::nullopt;
  return r.rows[0].integer(0);
}

bool Store::take_token(TokenKind kind, const std::string& token_hash) {
  return run(*engine_, "DELETE FROM tokens WHERE kind = $1 AND hash = $2", {kind_value(kind), token_hash})
             .changed > 0;
}

std::optional<RefreshToken> Store::refresh_token(const std::string& token_hash, std::int64_t now) {
  auto r = run(*engine_,
               "SELECT user_id, used_at, reply FROM tokens WHERE kind = $1 AND hash = $2 AND expires_at > $3",
               {kind_value(TokenKind::refresh), token_hash, now});
  if (r.rows.empty()) return std::nullopt;
  RefreshToken t;
  t.user = r.rows[0].integer(0);
  if (!r.rows[0].is_null(1)) t.used_at = r.rows[0].integer(1);
  t.reply = r.rows[0].text(2);
  return t;
}

bool Store::spend_refresh_token(const std::string& token_hash, std::int64_t now, const std::string& reply) {
  return run(*engine_,
             "UPDATE tokens SET used_at = $1, reply = $2"
             " WHERE kind = $3 AND hash = $4 AND used_at IS NULL AND expires_at > $1",
             {now, reply, kind_value(TokenKind::refresh), token_hash})
             .changed == 1;
}

void Store::end_sessions(std::int64_t user_id) {
  run(*engine_, "DELETE FROM tokens WHERE user_id = $1 AND kind IN ($2, $3)",
      {user_id, kind_value(TokenKind::access), kind_value(TokenKind::refresh)});
}

void Store::purge_expired(std::int64_t now, std::int64_t forget_before_ms) {
  run(*engine_, "DELETE FROM tokens WHERE expires_at <= $1", {now});
  // A spent refresh token answers nothing once its reuse window is over; its sealed answer (a live
  // session) is not kept longer than that.
  run(*engine_, "DELETE FROM tokens WHERE kind = $1 AND used_at IS NOT NULL AND used_at < $2",
      {kind_value(TokenKind::refresh), now - kKeepSpentRefreshTokens});
  run(*engine_, "DELETE FROM sign_in_failures WHERE last_ms < $1", {forget_before_ms});
}

std::int64_t Store::tokens_used(std::int64_t user_id, const std::string& day) {
  auto r =
      run(*engine_, "SELECT tokens_used FROM usage_daily WHERE user_id = $1 AND day = $2", {user_id, day});
  return r.rows.empty() ? 0 : r.rows[0].integer(0);
}

void Store::add_usage(std::int64_t user_id, const std::string& day, std::int64_t tokens) {
  // One statement, so that requests at once (from any process) all count.
  run(*engine_,
      "INSERT INTO usage_daily (user_id, day, tokens_used) VALUES ($1, $2, $3)"
      " ON CONFLICT (user_id, day) DO UPDATE SET tokens_used = usage_daily.tokens_used + "
      "excluded.tokens_used",
      {user_id, day, tokens});
}

std::vector<UsageRow> Store::usage_rows(std::int64_t user_id) {
  auto r = run(*engine_,
               "SELECT users.plan, usage_daily.tokens_used, usage_daily.day FROM usage_daily"
               " JOIN users ON users.id = usage_daily.user_id WHERE usage_daily.user_id = $1"
               " ORDER BY usage_daily.day DESC",
               {user_id});
  std::vector<UsageRow> rows;
  for (const auto& row : r.rows) rows.push_back({row.text(0), row.integer(1), row.text(2)});
  return rows;
}

std::optional<FailureRecord> Store::failures(const std::string& key) {
  auto r = run(*engine_, "SELECT failures, last_ms FROM sign_in_failures WHERE key = $1", {key});
  if (r.rows.empty()) return std::nullopt;
  return FailureRecord{static_cast<int>(r.rows[0].integer(0)), r.rows[0].integer(1)};
}

void Store::add_failure(const std::string& key, std::int64_t now_ms, std::int64_t forget_before_ms) {
  run(*engine_,
      "INSERT INTO sign_in_failures (key, failures, last_ms) VALUES ($1, 1, $2)"
      " ON CONFLICT (key) DO UPDATE SET failures = CASE WHEN sign_in_failures.last_ms < $3 THEN 1"
      " ELSE sign_in_failures.failures + 1 END, last_ms = $2",
      {key, now_ms, forget_before_ms});
}

void Store::clear_failures(const std::string& key) {
  run(*engine_, "DELETE FROM sign_in_failures WHERE key = $1", {key});
}

StoreContents Store::contents() {
  StoreContents out;
  engine_->transaction([&](SqlConnection& c) {
    for (const auto& row : c.run(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY id").rows)
      out.users.push_back(read_user(row));
    for (const auto& row : c.run("SELECT hash, kind, user_id, expires_at, used_at, reply FROM tokens ORDER "
                                 "BY user_id, kind, hash")
                               .rows) {
      StoreContents::Token t{row.text(0),    static_cast<int>(row.integer(1)),
                             row.integer(2), row.integer(3),
                             std::nullopt,   row.text(5)};
      if (!row.is_null(4)) t.used_at = row.integer(4);
      out.tokens.push_back(std::move(t));
    }
    for (const auto& row :
         c.run("SELECT user_id, day, tokens_used FROM usage_daily ORDER BY user_id, day").rows)
      out.usage.push_back({row.integer(0), row.text(1), row.integer(2)});
  });
  return out;
}

void Store::load(const StoreContents& contents) {
  engine_->transaction([&](SqlConnection& c) {
    if (c.run("SELECT count(*) FROM users").rows.at(0).integer(0) != 0)
      throw StoreError("the database " + engine_->where() +
                       " already holds accounts; copy into an empty one");
    for (const auto& u : contents.users)
      c.run(
          "INSERT INTO users (id, email, password_hash, plan, confirmed, created_at) VALUES ($1, $2, $3, $4, "
          "$5, $6)",
          {u.id, u.email, u.password_hash, u.plan, std::int64_t{u.confirmed ? 1 : 0}, u.created_at});
    for (const auto& t : contents.tokens)
      c.run(
          "INSERT INTO tokens (hash, kind, user_id, expires_at, used_at, reply) VALUES ($1, $2, $3, $4, $5, "
          "$6)",
          {t.hash, std::int64_t{t.kind}, t.user_id, t.expires_at,
           t.used_at ? SqlValue(*t.used_at) : SqlValue(nullptr),
           t.reply.empty() ? SqlValue(nullptr) : SqlValue(t.reply)});
    for (const auto& u : contents.usage)
      c.run("INSERT INTO usage_daily (user_id, day, tokens_used) VALUES ($1, $2, $3)",
            {u.user_id, u.day, u.tokens_used});
    // New accounts are numbered after the copied ones.
    if (engine_->dialect() == SqlDialect::postgresql)
      c.run(
          "SELECT setval(pg_get_serial_sequence('users', 'id'), (SELECT coalesce(max(id), 0) + 1 FROM "
          "users), false)");
  });
}

bool names_postgresql(const std::string& database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0 ||
         database.find("dbname=") != std::string::npos || database.find("host=") != std::string::npos;
}

std::unique_ptr<Store> open_store(const std::string& database, const std::filesystem::path& data_dir) {
  if (database.empty()) return std::make_unique<Store>(sqlite_engine(data_dir / "backend.sqlite3"));
  if (!names_postgresql(database))
    throw StoreError("--database takes a PostgreSQL connection string (postgresql://...)");
  return std::make_unique<Store>(postgresql_engine(database, kPostgresConnections));
}

}  // namespace wf::local_backend
