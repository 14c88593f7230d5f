// SPDX-License-Identifier: GPL-3.0-or-later
// The SQLite engine: one connection to one file, used under a lock.
#include <sqlite3.h>

#include <mutex>

#include "platform/files.h"
#include "resources.h"
#include "sql.h"

namespace wf::local_backend {
namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

class SqliteConnection final : public SqlConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  SqlResult run(const std::string& sql, const std::vector<SqlValue>& params) override {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
      fail();
    Stmt stmt(raw);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::string name = "$" + std::to_string(i + 1);
      const int at = sqlite3_bind_parameter_index(stmt.get(), name.c_str());
      if (at == 0) continue;
      if (const auto* n = std::get_if<std::int64_t>(&params[i]))
        sqlite3_bind_int64(stmt.get(), at, *n);
      else if (const auto* s = std::get_if<std::string>(&params[i]))
        sqlite3_bind_text(stmt.get(), at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(stmt.get(), at);
    }
    SqlResult result;
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail();
      SqlRow row;
      const int n = sqlite3_column_count(stmt.get());
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(stmt.get(), c) == SQLITE_NULL) {
          row.values.emplace_back(std::nullopt);
        } else {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
          row.values.emplace_back(
              std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c))));
        }
      }
      result.rows.push_back(std::move(row));
    }
    result.changed = sqlite3_stmt_readonly(stmt.get()) ? 0 : sqlite3_changes(db_);
    return result;
  }

  void script(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw StoreError("database: " + msg);
    }
  }

 private:
  [[noreturn]] void fail() {
    const int code = sqlite3_errcode(db_);
    const std::string msg = std::string("database: ") + sqlite3_errmsg(db_);
    if ((code & 0xFF) == SQLITE_CONSTRAINT) throw ConstraintError(msg);
    throw StoreError(msg);
  }
  sqlite3* db_;
};

class SqliteEngine final : public SqlEngine {
 public:
  explicit SqliteEngine(const std::filesystem::path& file) : file_(file) {
    // The file is made owner-only before SQLite opens it; its journal files take the same mode (on
    // Windows they inherit the data folder's access list).
    try {
      platform::append_file(file, "", platform::FileAccess::owner_only);
    } catch (const platform::FileError& e) {
      throw StoreError(std::string("cannot open database: ") + e.what());
    }
    sqlite3* db = nullptr;
    // SQLite takes file names in UTF-8 on every system.
    const int rc = sqlite3_open_v2(
        utf8(file).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK)
      throw StoreError("cannot open database " + utf8(file) + ": " +
                       (db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_busy_timeout(db, 5000);
    SqliteConnection c(db);
    c.script("PRAGMA journal_mode=WAL");
    c.script("PRAGMA foreign_keys=ON");
  }

  SqlDialect dialect() const override { return SqlDialect::sqlite; }

  void with_connection(const std::function<void(SqlConnection&)>& work) override {
    std::lock_guard lock(mutex_);
    SqliteConnection c(db_.get());
    work(c);
  }

  std::string where() const override { return utf8(file_); }

 private:
  std::filesystem::path file_;
  std::unique_ptr<sqlite3, DbCloser> db_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<SqlEngine> sqlite_engine(const std::filesystem::path& file) {
  return std::make_unique<SqliteEngine>(file);
}

}  // namespace wf::local_backend
