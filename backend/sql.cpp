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
  std::string s = conninfo;
  // postgresql://user:secret@host/...: the secret may hold '@' or '/' unencoded, so it runs to the
  // last '@' before the query.
  if (const auto scheme = s.find("://"); scheme != std::string::npos && names_postgresql(s)) {
    const auto query = s.find('?', scheme);
    const auto at = s.rfind('@', query == std::string::npos ? std::string::npos : query);
    if (at != std::string::npos && at > scheme) {
      const auto colon = s.find(':', scheme + 3);
      if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=secret in key/value form, and as a URL parameter.
  static const std::regex in_pairs("password\\s*=\\s*('(?:[^'\\\\]|\\\\.)*'|[^\\s&]*)");
  return std::regex_replace(s, in_pairs, "password=***");
}

#ifndef WF_HAVE_POSTGRESQL
std::unique_ptr<SqlEngine> postgresql_engine(const std::string& conninfo, std::size_t) {
  throw StoreError("this build of the backend has no PostgreSQL client, so " + without_password(conninfo) +
                   " cannot be used");
}
#endif

}  // namespace wf::local_backend
