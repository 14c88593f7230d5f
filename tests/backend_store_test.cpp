// SPDX-License-Identifier: GPL-3.0-or-later
// The local backend's store on both of its engines: every case runs on a SQLite file in a temporary
// folder and on a fresh database of the PostgreSQL server named by WF_TEST_POSTGRESQL (a libpq
// connection string to its postgres database; scripts/test.d/58-backend-postgresql starts one).
// Two stores on one database stand for two backend processes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "server.h"
#include "sql.h"
#include "store.h"
#include "support/temp_dir.h"

using nlohmann::json;
using wf::local_backend::DuplicateUser;
using wf::local_backend::FailureRecord;
using wf::local_backend::Store;
using wf::local_backend::StoreError;
using wf::local_backend::TokenKind;
using wf::test::TempDir;

namespace {

enum class Engine { sqlite, postgresql };

const char* postgresql_server() {
  const char* s = std::getenv("WF_TEST_POSTGRESQL");
  return s && *s ? s : nullptr;
}

void admin(const std::string& sql) {
  PGconn* c = PQconnectdb(postgresql_server());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  const auto status = PQresultStatus(r);
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  ASSERT_EQ(status, PGRES_COMMAND_OK) << error;
}

// A database of its own for one test: a SQLite file in a temporary folder, or a new PostgreSQL
// database dropped afterwards.
class Database {
 public:
  explicit Database(Engine e) : engine_(e) {
    if (e == Engine::postgresql) {
      static std::atomic<int> counter{0};
      name_ = "wf_store_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
      admin("CREATE DATABASE " + name_);
      conninfo_ = std::string(postgresql_server()) + " dbname=" + name_;
    }
  }
  ~Database() {
    if (!name_.empty()) admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  // The --database option of a backend on it.
  const std::string& option() const { return conninfo_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  std::unique_ptr<Store> open() const { return wf::local_backend::open_store(conninfo_, dir_.path()); }
  // Runs a statement straight on the database, as an administrator would.
  void run(const std::string& sql) const {
    auto engine = engine_ == Engine::sqlite
                      ? wf::local_backend::sqlite_engine(dir_.path() / "backend.sqlite3")
                      : wf::local_backend::postgresql_engine(conninfo_, 1);
    engine->with_connection([&](wf::local_backend::SqlConnection& c) { c.script(sql); });
  }

 private:
  Engine engine_;
  TempDir dir_;
  std::string name_, conninfo_;
};

class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::postgresql && !postgresql_server())
      GTEST_SKIP()
          << "WF_TEST_POSTGRESQL names no PostgreSQL server (scripts/test.d/58-backend-postgresql sets it)";
    db_ = std::make_unique<Database>(GetParam());
    store_ = db_->open();
  }
  std::unique_ptr<Database> db_;
  std::unique_ptr<Store> store_;
};

constexpr std::int64_t kNow = 1'800'000'000;

TEST_P(StoreTest, AccountsAreFoundByAddressInAnyCaseAndTakenOnce) {
  auto ada = store_->create_user("ada@example.org", "hash-1", false);
  EXPECT_GT(ada.id, 0);
  EXPECT_EQ(ada.plan, "free");
  EXPECT_FALSE(ada.confirmed);
  EXPECT_THROW(store_->create_user("ADA@example.org", "hash-2", true), DuplicateUser);
  auto ben = store_->create_user("ben@example.org", "hash-3", true);
  EXPECT_NE(ben.id, ada.id);

  ASSERT_TRUE(store_->find_user("Ada@Example.org"));
  EXPECT_EQ(store_->find_user("Ada@Example.org")->id, ada.id);
  EXPECT_FALSE(store_->find_user("nobody@example.org"));
  EXPECT_FALSE(store_->find_user(std::int64_t{999999}));

  store_->confirm_user(ada.id);
  store_->set_password(ada.id, "hash-4");
  EXPECT_TRUE(store_->set_plan("ada@example.org", "premium"));
  EXPECT_FALSE(store_->set_plan("nobody@example.org", "premium"));
  auto again = store_->find_user(ada.id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->confirmed);
  EXPECT_EQ(again->password_hash, "hash-4");
  EXPECT_EQ(again->plan, "premium");
  EXPECT_EQ(store_->find_user(ben.id)->plan, "free");
}

TEST_P(StoreTest, TokensHoldUntilTheyExpireOrAreTaken) {
  const auto u = store_->create_user("ada@example.org", "h", true).id;
  struct Case {
    TokenKind kind;
    const char* hash;
    std::int64_t expires_at;
    bool valid_now;
  } cases[] = {{TokenKind::access, "a1", kNow + 60, true},   {TokenKind::access, "a2", kNow, false},
               {TokenKind::refresh, "r1", kNow + 1, true},   {TokenKind::confirm, "c1", kNow + 3600, true},
               {TokenKind::recovery, "v1", kNow - 1, false}, {TokenKind::recovery, "v2", kNow + 3600, true}};
  for (const auto& c : cases) store_->add_token(c.kind, c.hash, u, c.expires_at);
  for (const auto& c : cases)
    EXPECT_EQ(store_->token_user(c.kind, c.hash, kNow).has_value(), c.valid_now) << c.hash;
  // A hash is a token of one kind only.
  EXPECT_FALSE(store_->token_user(TokenKind::refresh, "a1", kNow));
  // A link's token is taken once.
  EXPECT_TRUE(store_->take_token(TokenKind::confirm, "c1"));
  EXPECT_FALSE(store_->take_token(TokenKind::confirm, "c1"));
  // Adding a token again gives it its new user and expiry.
  store_->add_token(TokenKind::access, "a2", u, kNow + 60);
  EXPECT_TRUE(store_->token_user(TokenKind::access, "a2", kNow));
  // A new password ends the sessions, not the mailed links.
  store_->end_sessions(u);
  EXPECT_FALSE(store_->token_user(TokenKind::access, "a1", kNow));
  EXPECT_FALSE(store_->token_user(TokenKind::refresh, "r1", kNow));
  EXPECT_TRUE(store_->token_user(TokenKind::recovery, "v2", kNow));
  // Expired ones go at the purge.
  store_->purge_expired(kNow + 7200, 0);
  EXPECT_FALSE(store_->take_token(TokenKind::recovery, "v2"));
}

TEST_P(StoreTest, ARefreshTokenIsSpentOnceEvenByRequestsAtOnce) {
  const auto u = store_->create_user("ada@example.org", "h", true).id;
  store_->add_token(TokenKind::refresh, "r", u, kNow + 100);
  auto fresh = store_->refresh_token("r", kNow);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->user, u);
  EXPECT_FALSE(fresh->used_at);
  // Two stores on the database, as two backend processes, and threads on each.
  auto other = db_->open();
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      Store& s = i % 2 ? *store_ : *other;
      if (s.spend_refresh_token("r", kNow + 2, "answer " + std::to_string(i))) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  auto spent = other->refresh_token("r", kNow + 3);
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->used_at, kNow + 2);
  EXPECT_EQ(spent->reply.rfind("answer ", 0), 0u) << spent->reply;
  EXPECT_FALSE(store_->spend_refresh_token("r", kNow + 3, "late"));
  EXPECT_FALSE(store_->refresh_token("r", kNow + 100));
  // A spent token and its sealed answer go an hour after it was spent, long before it expires.
  store_->add_token(TokenKind::refresh, "long", u, kNow + 30 * 86400);
  ASSERT_TRUE(store_->spend_refresh_token("long", kNow, "session"));
  store_->purge_expired(kNow + 3600, 0);
  EXPECT_TRUE(store_->refresh_token("long", kNow + 3600));
  store_->purge_expired(kNow + 3601, 0);
  EXPECT_FALSE(store_->refresh_token("long", kNow + 3601));
}

TEST_P(StoreTest, UsageFromManyThreadsOfTwoProcessesIsCountedExactly) {
  auto ada = store_->create_user("ada@example.org", "h", true);
  auto ben = store_->create_user("ben@example.org", "h", true);
  store_->set_plan("ada@example.org", "premium");
  auto other = db_->open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      Store& s = t % 2 ? *store_ : *other;
      for (int i = 0; i < 40; ++i) s.add_usage(ada.id, "2027-01-03", 3);
    });
  for (auto& t : threads) t.join();
  store_->add_usage(ada.id, "2027-01-01", 5);
  store_->add_usage(ada.id, "2027-01-02", 7);
  EXPECT_EQ(store_->tokens_used(ada.id, "2027-01-03"), 8 * 40 * 3);
  EXPECT_EQ(other->tokens_used(ben.id, "2027-01-03"), 0);
  const auto rows = other->usage_rows(ada.id);
  ASSERT_EQ(rows.size(), 3u);
  const char* days[] = {"2027-01-03", "2027-01-02", "2027-01-01"};
  const std::int64_t used[] = {960, 7, 5};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].day, days[i]);
    EXPECT_EQ(rows[i].tokens_used, used[i]);
    EXPECT_EQ(rows[i].plan, "premium");
  }
  EXPECT_TRUE(store_->usage_rows(ben.id).empty());
}

TEST_P(StoreTest, FailedSignInsAreCountedUntilForgottenOrCleared) {
  auto other = db_->open();
  EXPECT_FALSE(store_->failures("account a"));
  store_->add_failure("account a", 1000, 0);
  other->add_failure("account a", 2000, 0);
  store_->add_failure("account b", 2500, 0);
  auto a = other->failures("account a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->failures, 2);
  EXPECT_EQ(a->last_ms, 2000);
  // A key whose last failure is older than the forgetting point starts again.
  store_->add_failure("account a", 900000, 5000);
  EXPECT_EQ(store_->failures("account a")->failures, 1);
  other->clear_failures("account a");
  EXPECT_FALSE(store_->failures("account a"));
  EXPECT_EQ(store_->failures("account b")->failures, 1);
  store_->purge_expired(0, 3000);
  EXPECT_FALSE(store_->failures("account b"));
}

TEST_P(StoreTest, SchemaVersionIsKeptAndANewerDatabaseIsRefused) {
  auto u = store_->create_user("ada@example.org", "h", true);
  EXPECT_EQ(store_->schema_version(), wf::local_backend::kSchemaVersion);
  store_.reset();
  // Opened again, nothing is lost.
  store_ = db_->open();
  EXPECT_EQ(store_->find_user(u.id)->email, "ada@example.org");
  store_.reset();
  db_->run(GetParam() == Engine::sqlite ? "PRAGMA user_version = 99"
                                        : "UPDATE schema_version SET version = 99");
  try {
    db_->open();
    ADD_FAILURE() << "a database of version 99 was opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 99"), std::string::npos) << e.what();
  }
}

TEST_P(StoreTest, ContentsCopyIntoAnEmptyStoreOnly) {
  // The source is always a SQLite file, as for the copy-into command.
  Database sqlite(Engine::sqlite);
  auto from = sqlite.open();
  auto ada = from->create_user("ada@example.org", "hash-a", true);
  from->create_user("ben@example.org", "hash-b", false);
  from->set_plan("ada@example.org", "premium");
  from->add_token(TokenKind::access, "a", ada.id, kNow + 60);
  from->add_token(TokenKind::refresh, "r", ada.id, kNow + 60);
  ASSERT_TRUE(from->spend_refresh_token("r", kNow, "sealed"));
  from->add_usage(ada.id, "2027-01-03", 42);

  store_->load(from->contents());
  auto copied = store_->find_user("ada@example.org");
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->id, ada.id);
  EXPECT_EQ(copied->password_hash, "hash-a");
  EXPECT_EQ(copied->plan, "premium");
  EXPECT_EQ(copied->created_at, ada.created_at);
  EXPECT_FALSE(store_->find_user("ben@example.org")->confirmed);
  EXPECT_EQ(store_->token_user(TokenKind::access, "a", kNow), ada.id);
  EXPECT_EQ(store_->refresh_token("r", kNow)->reply, "sealed");
  EXPECT_EQ(store_->tokens_used(ada.id, "2027-01-03"), 42);
  // New accounts are numbered after the copied ones.
  EXPECT_GT(store_->create_user("cy@example.org", "h", true).id, copied->id + 1);
  // A second copy would mix two sets of accounts: refused, and nothing changes.
  EXPECT_THROW(store_->load(from->contents()), StoreError);
  EXPECT_EQ(store_->tokens_used(ada.id, "2027-01-03"), 42);
}

// ---------------------------------------------------------------- two backends on one database

constexpr const char* kKey = "test-anon-key";

struct Backend {
  Backend(const Database& db, std::int64_t reuse) {
    wf::local_backend::Options o;
    o.port = 0;
    o.data_dir = db.data_dir();
    o.database = db.option();
    o.anon_key = kKey;
    o.refresh_reuse = reuse;
    server = std::make_unique<wf::local_backend::LocalBackend>(o);
    port = server->start();
  }
  httplib::Result post(const std::string& path, const json& body, const std::string& token = "") const {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(60, 0);
    httplib::Headers h = {{"apikey", kKey}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return cli.Post(path, h, body.dump(), "application/json");
  }
  std::unique_ptr<wf::local_backend::LocalBackend> server;
  int port = 0;
};

TEST_P(StoreTest, TwoBackendsOnOneDatabaseAnswerAsOne) {
  store_.reset();
  Backend a(*db_, 30), b(*db_, 30);
  auto up = a.post("/auth/v1/signup", {{"email", "ada@example.org"}, {"password", "correct horse"}});
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  // Signed up on one, signed in on the other.
  auto in = b.post("/auth/v1/token?grant_type=password",
                   {{"email", "ada@example.org"}, {"password", "correct horse"}});
  ASSERT_TRUE(in);
  ASSERT_EQ(in->status, 200) << in->body;
  const std::string refresh = json::parse(in->body)["refresh_token"];

  // A refresh on one and its repeat on the other give the one same session.
  auto first = a.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", refresh}});
  auto repeat = b.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", refresh}});
  ASSERT_TRUE(first && repeat);
  ASSERT_EQ(first->status, 200) << first->body;
  ASSERT_EQ(repeat->status, 200) << repeat->body;
  const json s1 = json::parse(first->body), s2 = json::parse(repeat->body);
  EXPECT_EQ(s1["access_token"], s2["access_token"]);
  EXPECT_EQ(s1["refresh_token"], s2["refresh_token"]);
  const std::string token = s1["access_token"];

  // Corrections on both count in one daily row.
  for (const Backend* be : {&a, &b, &a}) {
    auto c = be->post("/functions/v1/correct", {{"text", "I beleive it is teh best."}}, token);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, 200) << c->body;
  }
  auto reopened = db_->open();
  const auto id = reopened->find_user("ada@example.org")->id;
  EXPECT_EQ(reopened->tokens_used(id, wf::local_backend::today()), 3 * (7 + 7));

  // Failed sign-ins on one slow the account on the other.
  for (int i = 0; i < 5; ++i) {
    auto f = (i % 2 ? a : b)
                 .post("/auth/v1/token?grant_type=password",
                       {{"email", "ada@example.org"}, {"password", "wrong password"}});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 400) << f->body;
  }
  auto slowed = a.post("/auth/v1/token?grant_type=password",
                       {{"email", "ada@example.org"}, {"password", "correct horse"}});
  ASSERT_TRUE(slowed);
  EXPECT_EQ(slowed->status, 429) << slowed->body;
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::sqlite, Engine::postgresql),
                         [](const auto& info) {
                           return info.param == Engine::sqlite ? "SQLite" : "PostgreSQL";
                         });

// ---------------------------------------------------------------- what the log shows of a database

TEST(StoreAddress, TheLogNeverShowsADatabasePassword) {
  struct Case {
    const char* given;
    const char* shown;
  } cases[] = {
      {"postgresql://wrenfold:s3cret@db.example.org:5432/wrenfold",
       "postgresql://wrenfold:***@db.example.org:5432/wrenfold"},
      {"postgres://wrenfold:p@ss@db/wf", "postgres://wrenfold:***@db/wf"},
      {"postgresql://wrenfold@db/wf?sslmode=require&password=s3cret",
       "postgresql://wrenfold@db/wf?sslmode=require&password=***"},
      {"host=db dbname=wf user=wrenfold password=s3cret", "host=db dbname=wf user=wrenfold password=***"},
      {"host=db password = 'se cret' dbname=wf", "host=db password=*** dbname=wf"},
      {"postgresql://wrenfold@db.example.org/wrenfold", "postgresql://wrenfold@db.example.org/wrenfold"},
  };
  for (const auto& c : cases) EXPECT_EQ(wf::local_backend::without_password(c.given), c.shown) << c.given;
}

// ---------------------------------------------------------------- a database from before versions

TEST(StoreFromBeforeVersions, OpensWithItsAccountsSessionsAndUsage) {
  TempDir dir;
  const auto file = dir.path() / "backend.sqlite3";
  {
    std::ifstream in(std::filesystem::path(WF_SOURCE_DIR) / "tests/data/local_backend_v0.sql");
    std::stringstream dump;
    dump << in.rdbuf();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, dump.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    // The fixture's tokens were made to expire soon after it was written.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE tokens SET expires_at = strftime('%s','now') + 3600", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  wf::local_backend::Options o;
  o.port = 0;
  o.data_dir = dir.path();
  o.anon_key = kKey;
  auto server = std::make_unique<wf::local_backend::LocalBackend>(o);
  httplib::Client cli("127.0.0.1", server->start());
  cli.set_read_timeout(60, 0);
  auto post = [&](const std::string& path, const json& body) {
    return cli.Post(path, {{"apikey", kKey}}, body.dump(), "application/json");
  };
  struct SignIn {
    const char* email;
    const char* password;
    int status;
    const char* description;
  } sign_ins[] = {{"ada@example.org", "correct horse", 200, ""},
                  {"ada@example.org", "battery staple", 400, "Invalid login credentials"},
                  {"ben@example.org", "battery staple", 400, "Email not confirmed"}};
  std::string access;
  for (const auto& s : sign_ins) {
    auto r = post("/auth/v1/token?grant_type=password", {{"email", s.email}, {"password", s.password}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, s.status) << s.email << " " << r->body;
    const json j = json::parse(r->body);
    if (s.status == 200)
      access = j["access_token"];
    else
      EXPECT_EQ(j.value("error_description", ""), s.description);
  }
  // The session the old backend gave still refreshes.
  auto re = post("/auth/v1/token?grant_type=refresh_token",
                 {{"refresh_token", "dujzttTgWOVLtFQB13hEfVdjNnRBrmgTIaiap5sEv2Y"}});
  ASSERT_TRUE(re);
  EXPECT_EQ(re->status, 200) << re->body;
  // The plan and the old day's usage are there.
  auto usage = cli.Get("/rest/v1/usage_daily?select=plan,tokens_used,day",
                       {{"apikey", kKey}, {"Authorization", "Bearer " + access}});
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->status, 200) << usage->body;
  bool found = false;
  for (const auto& row : json::parse(usage->body)) {
    EXPECT_EQ(row["plan"], "premium");
    if (row["day"] == "2027-01-03" && row["tokens_used"].get<int>() >= 14) found = true;
  }
  EXPECT_TRUE(found) << usage->body;
  server.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), wf::local_backend::kSchemaVersion);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace
