// SPDX-License-Identifier: GPL-3.0-or-later
#include "sql.h"

#include <regex>

namespace wf::local_backend {

const std::string& SqlRow::text(std::size_t i) const {
  static const std::string empty;
  const auto& v = values.at(i);
  return v ? *v : empty;
}

std::int64_t SqlRow::integer(std::size_t i) const {
  const auto& v = values.at(i);
  if (!v || v->empty()) return 0;
  try {
    return std::stoll(*v);
  } catch (const std::exception&) {
    throw StoreError("database: \"" + *v + "\" is not a number");
  }
}

void SqlEngine::transaction(const std::function<void(SqlConnection&)>& work) {
  with_connection([&](SqlConnection& c) {
    // SQLite takes the write lock at once, so that two processes never both wait to upgrade theirs.
    c.script(dialect() == SqlDialect::sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
      work(c);
    } catch (...) {
      try {
        c.script("ROLLBACK");
      } catch (const StoreError&) {
      }
      throw;
    }
    c.script("COMMIT");
  });
}

std::string without_password(const std::string& conninfo) {
  // postgresql://user:secret@host/... and password=secret in key/value form.
  static const std::regex in_url("^(postgres(?:ql)?://[^:/@]*):[^@]*@");
  static const std::regex in_pairs("password\\s*=\\s*('(?:[^'\\\\]|\\\\.)*'|\\S*)");
  std::string s = std::regex_replace(conninfo, in_url, "$1:***@");
  s = std::regex_replace(s, in_pairs, "password=***");
  // A password given as a URL parameter.
  static const std::regex in_query("([?&]password=)[^&]*");
  return std::regex_replace(s, in_query, "$1***");
}

#ifndef WF_HAVE_POSTGRESQL
std::unique_ptr<SqlEngine> postgresql_engine(const std::string& conninfo, std::size_t) {
  throw StoreError("this build of the backend has no PostgreSQL client, so " + without_password(conninfo) +
                   " cannot be used");
}
#endif

}  // namespace wf::local_backend
