// SPDX-License-Identifier: GPL-3.0-or-later
// The database engines behind the store: SQLite (one file, the default for one machine) and
// PostgreSQL (a server that several backend processes share). Both run the same statements, written
// with $1, $2, ... for their parameters, and give every value as text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store.h"

namespace wf::local_backend {

// A statement broke a unique or foreign key rule.
class ConstraintError : public StoreError {
 public:
  using StoreError::StoreError;
};

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

struct SqlRow {
  std::vector<std::optional<std::string>> values;
  const std::string& text(std::size_t i) const;  // "" for NULL
  std::int64_t integer(std::size_t i) const;     // 0 for NULL
  bool is_null(std::size_t i) const { return !values.at(i); }
};

struct SqlResult {
  std::vector<SqlRow> rows;
  std::int64_t changed = 0;  // rows inserted, updated or deleted
};

enum class SqlDialect { sqlite, postgresql };

// One connection, used by one thread at a time.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // Runs one statement; throws ConstraintError or StoreError.
  virtual SqlResult run(const std::string& sql, const std::vector<SqlValue>& params = {}) = 0;
  // Runs several statements without parameters.
  virtual void script(const std::string& sql) = 0;
};

class SqlEngine {
 public:
  virtual ~SqlEngine() = default;
  virtual SqlDialect dialect() const = 0;
  // Runs `work` with a connection of its own; waits while all are in use.
  virtual void with_connection(const std::function<void(SqlConnection&)>& work) = 0;
  // Runs `work` in a transaction that commits when it returns and rolls back when it throws.
  void transaction(const std::function<void(SqlConnection&)>& work);
  // Where the data lives, for log lines (a PostgreSQL address without its password).
  virtual std::string where() const = 0;
};

// Opens (and creates when needed, readable by its owner only) a SQLite file.
std::unique_ptr<SqlEngine> sqlite_engine(const std::filesystem::path& file);
// Connects to PostgreSQL with a connection string ("postgresql://user@host:port/db" or
// "host=... dbname=..."), keeping up to `connections` connections open; throws StoreError when the
// server cannot be reached or this build has no PostgreSQL client.
std::unique_ptr<SqlEngine> postgresql_engine(const std::string& conninfo, std::size_t connections);
// A connection string without the password it may hold.
std::string without_password(const std::string& conninfo);

}  // namespace wf::local_backend
