// SPDX-License-Identifier: GPL-3.0-or-later
// The PostgreSQL engine: a few libpq connections that the server's worker threads take turns on.
// Built where libpq is (WF_HAVE_POSTGRESQL); sql.cpp stands in for it elsewhere.
#ifdef WF_HAVE_POSTGRESQL
#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>

#include "sql.h"

namespace wf::local_backend {
namespace {

// Lends PostgreSQL connections to callers, one caller per connection at a time. with_connection
// takes an idle connection, or opens one while fewer than the limit exist, wraps it in a
// PgConnection for the work, and gives it back whether the work returns or throws. Smart pointers
// close connections and clear results on every path out, and failed statements surface as
// exceptions.
struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

std::string first_line(const char* message) {
  std::string m = message ? message : "";
  if (auto nl = m.find('\n'); nl != std::string::npos) m.erase(nl);
  return m;
}

// Borrows the connection for the length of one piece of work; the Conn in with_connection still
// owns it.
class PgConnection final : public SqlConnection {
 public:
  explicit PgConnection(PGconn* c) : conn_(c) {}

  SqlResult run(const std::string& sql, const std::vector<SqlValue>& params) override {
    // Holds the digits of integer parameters until the query has run, since values keeps only
    // pointers. It gets its full size first because growing it would move the strings.
    std::vector<std::string> texts(params.size());
    // An entry left null is sent as SQL NULL.
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        texts[i] = std::to_string(*n);
        values[i] = texts[i].c_str();
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        values[i] = s->c_str();
      }
    }
    // No parameter types are given, so the server infers them, and the final 0 asks for text
    // results: numbers also come back as strings.
    Result r(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                          nullptr, nullptr, 0));
    check(r.get());
    SqlResult out;
    const int rows = PQntuples(r.get()), cols = PQnfields(r.get());
    out.rows.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      SqlRow row;
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(r.get(), i, c))
          row.values.emplace_back(std::nullopt);
        else
          row.values.emplace_back(
              std::string(PQgetvalue(r.get(), i, c), static_cast<std::size_t>(PQgetlength(r.get(), i, c))));
      }
      out.rows.push_back(std::move(row));
    }
    // The count arrives as text: "3" after an UPDATE of three rows, an empty string after a
    // statement that has no count, such as CREATE TABLE.
    const char* changed = PQcmdTuples(r.get());
    out.changed = changed && *changed ? std::stoll(changed) : 0;
    return out;
  }

  void script(const std::string& sql) override {
    // PQexec accepts several statements in one string, which PQexecParams does not.
    Result r(PQexec(conn_, sql.c_str()));
    check(r.get());
  }

 private:
  // A null result carries no error of its own, so the message then comes from the connection. A
  // unique violation, SQLSTATE 23505, becomes a ConstraintError; other failures become a
  // StoreError.
  void check(PGresult* r) {
    const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    const std::string msg = "database: " + first_line(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    // Class 23: integrity constraint violations.
    if (state && state[0] == '2' && state[1] == '3') throw ConstraintError(msg);
    throw StoreError(msg);
  }
  PGconn* conn_;
};

void ignore_notice(void*, const char*) {}

Conn connect(const std::string& conninfo) {
  Conn c(PQconnectdb(conninfo.c_str()));
  if (!c) throw StoreError("cannot connect to PostgreSQL: out of memory");
  // PQconnectdb returns an object even when connecting fails, so the status has to be checked as
  // well as the pointer.
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw StoreError("cannot connect to PostgreSQL at " + without_password(conninfo) + ": " +
                     first_line(PQerrorMessage(c.get())));
  // "relation already exists" and the like are not news.
  PQsetNoticeProcessor(c.get(), ignore_notice, nullptr);
  return c;
}

class PgEngine final : public SqlEngine {
 public:
  PgEngine(std::string conninfo, std::size_t connections)
      : conninfo_(std::move(conninfo)), most_(std::max<std::size_t>(1, connections)) {
    // Opening the first connection here makes a wrong address or password fail at construction.
    idle_.push_back(connect(conninfo_));
    open_ = 1;
  }

  SqlDialect dialect() const override { return SqlDialect::postgresql; }

  void with_connection(const std::function<void(SqlConnection&)>& work) override {
    Conn c = take();
    try {
      PgConnection pc(c.get());
      work(pc);
    } catch (...) {
      give_back(std::move(c));
      throw;
    }
    give_back(std::move(c));
  }

  std::string where() const override { return without_password(conninfo_); }

 private:
  Conn take() {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return !idle_.empty() || open_ < most_; });
    if (!idle_.empty()) {
      Conn c = std::move(idle_.back());
      idle_.pop_back();
      // Unlocked first, so that a slow reconnect does not hold up threads that want other
      // connections.
      lock.unlock();
      // A connection the server dropped (a restart, an idle time-out) is made again.
      if (PQstatus(c.get()) != CONNECTION_OK) PQreset(c.get());
      return c;
    }
    // The place is claimed before the lock is released; otherwise several threads could pass the
    // check together and exceed most_. A failed connect returns the place and wakes a waiter.
    ++open_;
    lock.unlock();
    try {
      return connect(conninfo_);
    } catch (...) {
      std::lock_guard again(mutex_);
      --open_;
      free_.notify_one();
      throw;
    }
  }

  void give_back(Conn c) {
    std::lock_guard lock(mutex_);
    // A connection left inside a failed transaction is not handed on.
    if (PQtransactionStatus(c.get()) != PQTRANS_IDLE) {
      // A broken connection lands here too, as its transaction status is unknown. Lowering open_
      // lets take open a replacement.
      c.reset();
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
    free_.notify_one();
  }

  const std::string conninfo_;
  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable free_;
  std::vector<Conn> idle_;
  // Counts connections lent out or being opened as well as the idle ones.
  std::size_t open_ = 0;
};

}  // namespace

std::unique_ptr<SqlEngine> postgresql_engine(const std::string& conninfo, std::size_t connections) {
  return std::make_unique<PgEngine>(conninfo, connections);
}

}  // namespace wf::local_backend

#endif  // WF_HAVE_POSTGRESQL
