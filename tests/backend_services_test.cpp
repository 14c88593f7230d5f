// SPDX-License-Identifier: GPL-3.0-or-later
// The local backend with an organisation's services: mail through an SMTP server of the test's own
// (tests/tools/smtp_server.py: STARTTLS with a certificate the test makes, AUTH) and a model service
// of the test's own on 127.0.0.1 that answers as an OpenAI-compatible API would, or slowly, with
// errors, malformed JSON or answers the backend must refuse. The built-in corrector, recogniser and
// voice stand in whenever the service fails.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "encoding.h"
#include "server.h"
#include "speech.h"
#include "support/temp_dir.h"

// Handed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

using nlohmann::json;
using wf::test::TempDir;

namespace {

// Every backend here is configured with this key, and the calls send it in the apikey header.
constexpr const char* kKey = "test-anon-key";
// A recognisable value, so the tests can look for it in the bearer header the service receives and
// make sure it is absent from the log.
constexpr const char* kModelKey = "sk-test-model-key";

std::string b64(const std::string& bytes) {
  return wf::local_backend::base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// A backend in this process with a temporary data folder, and calls to it.
class Backend {
 public:
  // Overrides the port, data folder and key in its own copy of the options; all other settings are
  // the test's. Port 0 lets the system pick a free one, and start() returns the port actually
  // bound.
  Backend(wf::local_backend::Options o, const std::filesystem::path& dir) {
    o.port = 0;
    o.data_dir = dir;
    o.anon_key = kKey;
    server_ = std::make_unique<wf::local_backend::LocalBackend>(o);
    port_ = server_->start();
  }
  // Opens a new client for each call, so no connection state carries over. An empty token leaves
  // the Authorization header out. The result converts to false when no answer came, so callers
  // check it before reading the status.
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& token = "") const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    httplib::Headers h = {{"apikey", kKey}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return cli.Post(path, h, body, "application/json");
  }
  httplib::Result get(const std::string& path, const std::string& token = "") const {
    httplib::Client cli("127.0.0.1", port_);
    httplib::Headers h = {{"apikey", kKey}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return cli.Get(path, h);
  }
  // Returns the access token from the signup answer, which suits backends that do not ask for
  // confirmation by mail. EXPECT is used because a function that returns a value cannot use
  // ASSERT; on no answer the token is empty.
  std::string signed_up(const std::string& email = "reader@example.org") const {
    auto r = post("/auth/v1/signup", json{{"email", email}, {"password", "correct horse"}}.dump());
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? json::parse(r->body).value("access_token", "") : "";
  }
  int port() const { return port_; }
  // Reads today's token count from the first row of the usage table. A failed call gives -1, which
  // cannot be confused with a count of zero. Tests take the difference of two readings to get the
  // cost of one request.
  std::int64_t used_today(const std::string& token) const {
    auto r = get("/rest/v1/usage_daily?select=tokens_used,day", token);
    if (!r || r->status != 200) return -1;
    return json::parse(r->body)[0]["tokens_used"].get<std::int64_t>();
  }

 private:
  std::unique_ptr<wf::local_backend::LocalBackend> server_;
  int port_ = 0;
};

// ---------------------------------------------------------------- behind a proxy

TEST(BackendBehindProxy, FailedSignInsAreCountedPerClientTheProxySaw) {
  // Each row makes 20 failed sign-ins and then one more. The status of the 21st tells whether it
  // was counted with the others: 429 when it falls to the same client, 400 when it is just another
  // wrong password.
  struct Case {
    const char* name;
    bool behind_proxy;
    const char* failing;  // X-Forwarded-For of 20 failed sign-ins (to many accounts)
    const char* next;     // X-Forwarded-For of the next sign-in
    int status;
  } cases[] = {
      {"another client behind the proxy", true, "203.0.113.7", "198.51.100.2", 400},
      {"the same client behind the proxy", true, "203.0.113.7", "203.0.113.7", 429},
      // The client cannot choose its address: the proxy's entry is the last one.
      {"a client naming another address first", true, "203.0.113.7", "198.51.100.2, 203.0.113.7", 429},
      // Without a proxy the header is the client's own say and counts for nothing.
      {"no proxy, another header", false, "203.0.113.7", "198.51.100.2", 429},
  };
  for (const auto& c : cases) {
    // A new folder and backend for each row, so failures counted in one row cannot push the next
    // over the limit.
    TempDir dir;
    wf::local_backend::Options o;
    o.behind_proxy = c.behind_proxy;
    Backend backend(o, dir.path());
    auto sign_in = [&](const std::string& email, const char* forwarded) {
      httplib::Client cli("127.0.0.1", backend.port());
      cli.set_read_timeout(60, 0);
      return cli.Post("/auth/v1/token?grant_type=password",
                      {{"apikey", kKey}, {"X-Forwarded-For", forwarded}},
                      json{{"email", email}, {"password", "wrong password"}}.dump(), "application/json");
    };
    for (int i = 0; i < 20; ++i) {
      // Every attempt names a different account, so a limit kept per account would not trigger.
      // Only counting by client can explain a later 429.
      auto r = sign_in("guess" + std::to_string(i) + "@example.org", c.failing);
      ASSERT_TRUE(r) << c.name;
      // All 20 must still get the ordinary refusal, which pins the limit: it may not strike before
      // the 21st attempt.
      ASSERT_EQ(r->status, 400) << c.name << " " << i;
    }
    // This account has not been tried before, so a refusal with 429 has to come from the client's
    // address.
    auto next = sign_in("someone@example.org", c.next);
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->status, c.status) << c.name << ": " << next->body;
  }
}

// ---------------------------------------------------------------- mail

// A program of the test's own, ended by its PID.
class Child {
 public:
  // The argument array borrows the strings' own buffers, so argv must outlive the spawn call, and
  // it ends with the null pointer exec requires. posix_spawnp looks the program up on the PATH and
  // reports failure through its return value; pid_ is then -1.
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  // The blocking waitpid after the signal reaps the process, so no zombie is left and the program
  // has ended before the test removes its folder.
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // With WNOHANG, waitpid returns 0 while the child still runs. Once it has ended the call returns
  // its PID, or an error when already reaped, so the answer is false either way.
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Runs the Python mail server as a child process with a certificate of its own. Tests read what it
// received as files from the mail folder, and learn its port through another file.
class SmtpServer {
 public:
  SmtpServer(const TempDir& dir, bool refuse_data) : mail_dir_(dir.path() / "mail") {
    std::filesystem::create_directories(mail_dir_);
    cert_ = (dir.path() / "smtp.pem").string();
    const std::string key = (dir.path() / "smtp.key").string();
    const std::string make_cert =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert_ + " 2>/dev/null";
    if (std::system(make_cert.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    const auto port_file = dir.path() / "smtp.port";
    std::vector<std::string> argv = {"python3",     WF_SOURCE_DIR "/tests/tools/smtp_server.py",
                                     "--cert",      cert_,
                                     "--key",       key,
                                     "--user",      "mailer",
                                     "--password",  "mail secret",
                                     "--mail-dir",  mail_dir_.string(),
                                     "--port-file", port_file.string()};
    // With this flag the server takes the connection and the login but is meant to turn the
    // message itself down, which gives the tests a failure late in the exchange.
    if (refuse_data) argv.push_back("--refuse-data");
    child_ = std::make_unique<Child>(argv);
    // Waits up to about 5 s, 500 steps of 10 ms, for the port file. A child that has already ended
    // stops the wait early, and the check below then throws.
    for (int i = 0; i < 500 && !std::filesystem::exists(port_file) && child_->running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(port_file)) throw std::runtime_error("the SMTP server did not start");
    port_ = std::stoi(wf::test::read_file(port_file));
  }
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }
  // Reads 0.eml, 1.eml and so on until a number is missing, so the size is the count of mails so
  // far and back() is the one with the highest number.
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    for (int n = 0; std::filesystem::exists(mail_dir_ / (std::to_string(n) + ".eml")); ++n)
      out.push_back(wf::test::read_file(mail_dir_ / (std::to_string(n) + ".eml")));
    return out;
  }

 private:
  std::filesystem::path mail_dir_;
  std::string cert_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// User and password repeat what the server was started with, and ca_file names its self-signed
// certificate. These settings work as they stand, so a test can spoil one of them and know which
// one caused the failure.
wf::local_backend::SmtpSettings smtp_settings(const SmtpServer& s) {
  wf::local_backend::SmtpSettings m;
  m.url = "smtp://127.0.0.1:" + std::to_string(s.port());
  m.user = "mailer";
  m.password = "mail secret";
  m.from = "accounts@school.example";
  m.ca_file = s.cert();
  m.timeout_seconds = 20;
  return m;
}

std::string link_in(const std::string& mail) {
  static const std::regex link("https://wrenfold\\.school\\.example(/\\S+)");
  std::smatch m;
  return std::regex_search(mail, m, link) ? m[1].str() : "";
}

TEST(BackendMail, ConfirmationsAndResetsGoThroughTheSmtpServer) {
  TempDir dir;
  SmtpServer smtp(dir, false);
  wf::local_backend::Options o;
  o.confirm_email = true;
  o.smtp = smtp_settings(smtp);
  o.public_url = "https://wrenfold.school.example";
  // The backend gets a subfolder, apart from the mail server's files, and the last check looks for
  // an outbox there.
  Backend backend(o, dir.path() / "backend");
  // The address is signed up in mixed case, and the envelope and later sign-in use lower case, so
  // the backend must treat both spellings as one account.
  auto up = backend.post("/auth/v1/signup", R"({"email":"Ada@Example.org","password":"correct horse"})");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  // The mail folder is read straight after the answer, without waiting, so the backend must have
  // handed the mail over before it replied to the signup.
  auto mails = smtp.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("X-Envelope: <accounts@school.example> -> <ada@example.org>"), std::string::npos)
      << mails[0];
  EXPECT_NE(mails[0].find("Subject: Confirm your e-mail address\r\n"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  // The link points at the public address; opened (here, on the backend itself) it confirms.
  const std::string confirm = link_in(mails[0]);
  ASSERT_FALSE(confirm.empty()) << mails[0];
  auto page = backend.get(confirm);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  // The account was created with confirmation required, so a successful sign-in here shows that
  // opening the link took effect.
  auto in = backend.post("/auth/v1/token?grant_type=password",
                         R"({"email":"ada@example.org","password":"correct horse"})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200) << in->body;

  auto reset = backend.post("/auth/v1/recover", R"({"email":"ada@example.org"})");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200) << reset->body;
  mails = smtp.mails();
  // Two mails in total, so the reset added exactly one and opening the confirmation link sent
  // none.
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(mails[1].find("Subject: Reset your password"), std::string::npos);
  EXPECT_NE(link_in(mails[1]).find("type=recovery"), std::string::npos) << mails[1];
  // Nothing went to the outbox.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "backend" / "outbox.txt"));
}

// Runs signup and recovery against a mail setup broken in one way per row, then starts a second
// backend on the same data with mail working, to show that the account outlived the failure and
// can still be confirmed.
TEST(BackendMail, AMailThatCannotGoIsReportedAndTheAccountIsKept) {
  TempDir dir;
  SmtpServer good(dir, false);
  // The second server needs a folder of its own, because both write the same file names for
  // certificate, key, port and mails.
  TempDir refusing_dir;
  SmtpServer refusing(refusing_dir, true);
  struct Case {
    const char* name;
    // Changes settings that would otherwise work, in place, just before the backend is built.
    std::function<void(wf::local_backend::SmtpSettings&)> spoil;
  };
  const std::vector<Case> cases = {
      {"wrong password", [](auto& m) { m.password = "not it"; }},
      {"relay down",
       [&](auto& m) {
         m.url = "smtp://127.0.0.1:" + std::to_string(refusing.port());
         // The certificate has to follow the address; otherwise the connection would already fail
         // on trust and the refused message would not be tested. The login needs no change, since
         // both servers take the same user and password.
         m.ca_file = refusing.cert();
       }},
      // Never sent in the clear nor to a server whose certificate is not trusted.
      {"untrusted certificate", [&](auto& m) { m.ca_file = refusing_dir.path() / "smtp.pem"; }},
      {"nobody listening", [](auto& m) { m.url = "smtp://127.0.0.1:1"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // n is increased within this line, so the first row uses case0 with the folder backend-1. Each
    // row has its own account and its own data.
    const std::string email = "case" + std::to_string(n++) + "@example.org";
    const auto data = dir.path() / ("backend-" + std::to_string(n));
    {
      wf::local_backend::Options o;
      o.confirm_email = true;
      o.smtp = smtp_settings(good);
      c.spoil(*o.smtp);
      o.public_url = "https://wrenfold.school.example";
      // The enclosing block ends this backend before another opens the same data folder.
      Backend broken(o, data);
      // The backend runs inside the test process, so its log goes to the captured output. The
      // capture is taken back before the first ASSERT, which could otherwise leave the test with
      // it still active.
      testing::internal::CaptureStdout();
      auto up = broken.post("/auth/v1/signup", json{{"email", email}, {"password", "correct horse"}}.dump());
      auto reset = broken.post("/auth/v1/recover", json{{"email", email}}.dump());
      const std::string log = testing::internal::GetCapturedStdout();
      ASSERT_TRUE(up && reset) << c.name;
      // The user is told with a 500 and a message naming the mail, while the log carries the
      // address and the subject. The mail password must appear in neither case's log.
      EXPECT_EQ(up->status, 500) << c.name << ": " << up->body;
      EXPECT_EQ(json::parse(up->body).value("msg", ""), "Error sending confirmation email") << c.name;
      EXPECT_EQ(reset->status, 500) << c.name << ": " << reset->body;
      EXPECT_EQ(json::parse(reset->body).value("msg", ""), "Error sending recovery email") << c.name;
      EXPECT_NE(log.find("Mail \"Confirm your e-mail address\" for " + email + " could not be sent"),
                std::string::npos)
          << c.name << ": " << log;
      EXPECT_EQ(log.find("mail secret"), std::string::npos) << c.name;
    }
    // With the mail working again, signing up once more sends a new link, and the account is the
    // one made before.
    wf::local_backend::Options o;
    o.confirm_email = true;
    o.smtp = smtp_settings(good);
    o.public_url = "https://wrenfold.school.example";
    // Opens the folder the failing backend left behind, so whatever it finds of the account must
    // have been stored on disk.
    Backend fixed(o, data);
    auto again = fixed.post("/auth/v1/signup", json{{"email", email}, {"password", "correct horse"}}.dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << c.name << ": " << again->body;
    // A different password for the same address is refused, so repeating the signup does not let
    // someone replace the password of a waiting account.
    auto other = fixed.post("/auth/v1/signup", json{{"email", email}, {"password", "other password"}}.dump());
    EXPECT_EQ(other->status, 422) << c.name;
    // The good server collects mails across all rows, so only the last one belongs here. The check
    // on the address guards against taking a link left from an earlier row.
    const auto mails = good.mails();
    ASSERT_FALSE(mails.empty()) << c.name;
    ASSERT_NE(mails.back().find(email), std::string::npos) << c.name;
    ASSERT_EQ(fixed.get(link_in(mails.back()))->status, 200) << c.name;
    auto in = fixed.post("/auth/v1/token?grant_type=password",
                         json{{"email", email}, {"password", "correct horse"}}.dump());
    EXPECT_EQ(in->status, 200) << c.name << ": " << in->body;
  }
}

// ---------------------------------------------------------------- a model service

// An OpenAI-compatible service on 127.0.0.1 whose answers each case sets.
class ModelService {
 public:
  // All three handlers work alike: they record the request and copy the current answer under the
  // lock, then call the copy after releasing it. An answer that blocks therefore does not hold up
  // other requests or a test thread that reads the records or sets a new answer.
  ModelService() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(httplib::Response&)> answer;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req.body);
        keys_.push_back(req.get_header_value("Authorization"));
        answer = chat_;
      }
      answer(res);
    });
    server_.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(httplib::Response&)> answer;
      {
        std::lock_guard lock(mutex_);
        // The recording arrives as a multipart form. Its file and model fields are stored
        // separately, and each is recorded only if present.
        if (req.has_file("file")) recordings_.push_back(req.get_file_value("file").content);
        if (req.has_file("model")) transcription_models_.push_back(req.get_file_value("model").content);
        answer = transcription_;
      }
      answer(res);
    });
    server_.Post("/v1/audio/speech", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(httplib::Response&)> answer;
      {
        std::lock_guard lock(mutex_);
        speech_requests_.push_back(req.body);
        answer = speech_;
      }
      answer(res);
    });
    // Binding before the thread starts makes the port known at once. The loop below then waits
    // until the server runs, so a test cannot send to it, or stop it, too early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: a handler still held in wait_until_released would keep the server from
  // finishing, and join() would then wait for ever. Releasing it first lets stop() and join()
  // complete.
  ~ModelService() {
    release_slow();
    server_.stop();
    thread_.join();
  }
  // Takes the lock because server threads copy this function while handling requests. A request
  // already being answered keeps the copy it took.
  void on_chat(std::function<void(httplib::Response&)> f) {
    std::lock_guard lock(mutex_);
    chat_ = std::move(f);
  }
  void on_transcription(std::function<void(httplib::Response&)> f) {
    std::lock_guard lock(mutex_);
    transcription_ = std::move(f);
  }
  void on_speech(std::function<void(httplib::Response&)> f) {
    std::lock_guard lock(mutex_);
    speech_ = std::move(f);
  }
  // Holds an answer back until the test ends.
  void wait_until_released() {
    // The condition is checked before sleeping and after each wake-up, so a release that came
    // first is not missed. released_ is not reset, so later calls pass straight through.
    std::unique_lock lock(slow_mutex_);
    released_cv_.wait(lock, [this] { return released_; });
  }
  void release_slow() {
    std::lock_guard lock(slow_mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  // Sets up chat only; a test adds the transcription and speech models itself. The budget of 1500
  // ms is what the slow answer overruns, and it keeps that case short.
  wf::local_backend::ModelServiceSettings settings() const {
    wf::local_backend::ModelServiceSettings s;
    s.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
    s.key = kModelKey;
    s.chat_model = "school-model-1";
    s.budget = std::chrono::milliseconds(1500);
    return s;
  }
  // Returns null JSON when nothing has been asked, so comparisons in a test fail rather than
  // reading from an empty list.
  json last_request() {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? json() : json::parse(requests_.back());
  }
  std::string last_key() {
    std::lock_guard lock(mutex_);
    return keys_.empty() ? "" : keys_.back();
  }
  // Hands out a copy made under the lock, so the caller can go through it while the server goes on
  // recording.
  std::vector<std::string> recordings() {
    std::lock_guard lock(mutex_);
    return recordings_;
  }
  std::vector<std::string> transcription_models() {
    std::lock_guard lock(mutex_);
    return transcription_models_;
  }
  std::vector<std::string> speech_requests() {
    std::lock_guard lock(mutex_);
    return speech_requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_, keys_, recordings_, transcription_models_, speech_requests_;
  // Until a test sets an answer, each endpoint fails with 500, so a call nobody prepared leads to
  // the built-in fallback and not to an accidental success.
  std::function<void(httplib::Response&)> chat_ = [](httplib::Response& r) { r.status = 500; };
  std::function<void(httplib::Response&)> transcription_ = [](httplib::Response& r) { r.status = 500; };
  std::function<void(httplib::Response&)> speech_ = [](httplib::Response& r) { r.status = 500; };
  std::mutex slow_mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// Builds a whole chat answer. The usage is split so that the parts add up: 42 tokens become 37 for
// the prompt and 5 for the completion. Without a count the usage field is left out, which makes
// the backend estimate.
json completion(const std::string& text, std::optional<int> tokens) {
  json j = {
      {"object", "chat.completion"},
      {"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}})}};
  if (tokens)
    j["usage"] = {{"prompt_tokens", *tokens - 5}, {"completion_tokens", 5}, {"total_tokens", *tokens}};
  return j;
}

// Builds the same answer as server-sent events. Every event ends with a blank line; the usage
// comes in an event of its own with an empty choices list, and [DONE] closes the stream. Three
// pieces with a token count thus make five events.
std::string stream_of(const std::vector<std::string>& pieces, std::optional<int> tokens) {
  std::string out;
  for (const auto& p : pieces)
    out += "data: " + json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", p}}}}})}}.dump() +
           "\n\n";
  if (tokens)
    out +=
        "data: " + json{{"choices", json::array()}, {"usage", {{"total_tokens", *tokens}}}}.dump() + "\n\n";
  return out + "data: [DONE]\n\n";
}

// Three misspelt words, beleive, teh and lern, which the built-in corrector is expected to put
// right by itself.
constexpr const char* kText = "I beleive it is teh best way to lern.";
// The built-in corrector's answer, and the service's (told apart by "the very").
constexpr const char* kBuiltIn = "I believe it is the best way to learn.";
constexpr const char* kFromService = "I believe it is the very best way to learn.";

// Sends one text many times while the service answers differently each time. Each row states which
// correction the user must get, what is added to the day's tokens and which words the log must
// contain.
TEST(BackendModelService, CorrectionsComeFromTheServiceOrElseTheBuiltInCorrector) {
  ModelService service;
  TempDir dir;
  wf::local_backend::Options o;
  o.model_service = service.settings();
  Backend backend(o, dir.path());
  const std::string token = backend.signed_up();
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    const char* corrected;
    // An exact figure is demanded only where the service reported its usage and its answer was
    // accepted. Zero asks merely that something was counted.
    std::int64_t tokens;  // counted for the request; 0: the backend's estimate
    const char* log;
  };
  // The answer is captured by value because it runs later, on a server thread, when the argument
  // is long gone.
  auto json_answer = [](json j) {
    return [j](httplib::Response& r) { r.set_content(j.dump(), "application/json"); };
  };
  auto sse = [](std::string body) {
    return [body](httplib::Response& r) { r.set_content(body, "text/event-stream"); };
  };
  // The first three rows are accepted, the rest must fall back. Length is one ground for refusal:
  // the text has 37 characters, while the endless stream sends 200 pieces of 7, or 1400. Other
  // rows fail on status, JSON, shape, emptiness, language, script or time.
  const std::vector<Case> cases = {
      {"whole answer with usage", json_answer(completion(kFromService, 42)), kFromService, 42,
       "Correction by the model service (school-model-1, 42 tokens)"},
      {"whole answer without usage", json_answer(completion(kFromService, std::nullopt)), kFromService, 0,
       "tokens estimated"},
      {"streamed answer with usage",
       sse(stream_of({"I believe it is", " the very best", " way to learn."}, 17)), kFromService, 17,
       "Correction by the model service (school-model-1, 17 tokens)"},
      {"error status",
       [](httplib::Response& r) {
         // The body carries a message as well, and the log has to show both parts: the status and
         // the word overloaded.
         r.status = 503;
         r.set_content(R"({"error":{"message":"overloaded"}})", "application/json");
       },
       kBuiltIn, 0, "the model service failed: status 503: overloaded"},
      {"malformed JSON", [](httplib::Response& r) { r.set_content("{\"choices\": [", "application/json"); },
       kBuiltIn, 0, "the answer is not JSON"},
      {"malformed stream piece", sse("data: {\"choices\": [\n\ndata: [DONE]\n\n"), kBuiltIn, 0,
       "a streamed piece is not JSON"},
      {"wrong shape", json_answer(json{{"choices", json::array({{{"message", {{"content", 7}}}}})}}),
       kBuiltIn, 0, "the answer's message has no text"},
      {"empty answer", json_answer(completion("  \n", 9)), kBuiltIn, 0, "it is empty"},
      {"an explanation around it",
       json_answer(
           completion(std::string("Sure! Here is your corrected text, with every change explained: ") +
                          kFromService + " I changed beleive to believe, teh to the and lern to learn.",
                      30)),
       kBuiltIn, 0, "far longer than the text"},
      {"endless stream", sse(stream_of(std::vector<std::string>(200, "and on "), std::nullopt)), kBuiltIn, 0,
       "far longer than the text"},
      {"translated", json_answer(completion("Ich glaube, das ist der beste Weg zu lernen.", 20)), kBuiltIn, 0,
       "not a correction of the text"},
      {"another script", json_answer(completion("Я считаю, что это лучший способ учиться.", 20)), kBuiltIn, 0,
       "another script"},
      {"slow answer",
       [&service](httplib::Response& r) {
         // Blocks this handler past the 1500 ms budget, so the backend has to give up by itself.
         // The correct text set afterwards comes too late to count.
         service.wait_until_released();
         r.set_content(completion(kFromService, 5).dump(), "application/json");
       },
       kBuiltIn, 0, "the model service failed: no answer within"},
  };
  for (const auto& c : cases) {
    service.on_chat(c.answer);
    // Usage adds up over the rows because they share one account, so the cost of a single request
    // is the difference from this reading.
    const std::int64_t before = backend.used_today(token);
    // Captured per request, so a log line from an earlier row cannot satisfy this row's check.
    testing::internal::CaptureStdout();
    auto r = backend.post("/functions/v1/correct", json{{"text", kText}}.dump(), token);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->status, 200) << c.name << ": " << r->body;
    EXPECT_EQ(json::parse(r->body)["corrected"], c.corrected) << c.name;
    EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
    // Wrapping one side in std::string compares the characters; two plain pointers would compare
    // addresses. Rows that fall back need a second log line, which names the built-in corrector
    // besides the reason for the failure.
    if (std::string(c.corrected) == kBuiltIn) {
      EXPECT_NE(log.find("Correction by the built-in corrector"), std::string::npos) << c.name;
    }
    // Checked in every row, because error paths are where a key could slip into a message.
    EXPECT_EQ(log.find(kModelKey), std::string::npos) << c.name;
    const std::int64_t counted = backend.used_today(token) - before;
    if (c.tokens) {
      EXPECT_EQ(counted, c.tokens) << c.name;
    } else {
      EXPECT_GT(counted, 0) << c.name;
    }
  }
  // Lets the held handler finish now that the backend has given up on it. Its request was recorded
  // before it blocked, so the one examined below is from the slow row.
  service.release_slow();

  // What the service was asked: the backend's model and prompt, the text alone as the user's
  // message, and the key as a bearer token.
  const json asked = service.last_request();
  EXPECT_EQ(asked["model"], "school-model-1");
  // The backend asks for a stream each time, yet several rows reply with a whole JSON body, so it
  // must tell the two forms apart by the answer it gets.
  EXPECT_EQ(asked["stream"], true);
  ASSERT_EQ(asked["messages"].size(), 2u);
  EXPECT_EQ(asked["messages"][0]["role"], "system");
  EXPECT_NE(asked["messages"][0]["content"].get<std::string>().find("corrected text only"),
            std::string::npos);
  EXPECT_NE(asked["messages"][0]["content"].get<std::string>().find("never translate"), std::string::npos);
  // Compares the entire message object, so any instruction or quotation mark added around the
  // user's text would fail here.
  EXPECT_EQ(asked["messages"][1], (json{{"role", "user"}, {"content", kText}}));
  EXPECT_EQ(service.last_key(), std::string("Bearer ") + kModelKey);
}

TEST(BackendModelService, RecordingsAndSpeechUseItsEndpointsWhereConfigured) {
  ModelService service;
  TempDir dir;
  wf::local_backend::Options o;
  o.model_service = service.settings();
  // Naming a model for recordings and one for speech is what this test adds to the chat settings,
  // so that those requests go to the service as well.
  o.model_service->transcription_model = "school-ears";
  o.model_service->speech_model = "school-voice";
  o.model_service->voice = "verse";
  Backend backend(o, dir.path());
  const std::string token = backend.signed_up();

  // A recording of "yes": the service hears "No thanks." and is believed; when it fails, the
  // built-in recogniser hears the yes.
  namespace speech = wf::local_backend::speech;
  // The built-in voice speaks the word and the built-in recogniser can hear it, so the test needs
  // no audio file. Both calls must be given the same 16000 Hz rate.
  const std::string wav = speech::encode_wav(speech::synthesize("yes", 16000), 16000);
  // A chat request whose user message is audio: the WAV bytes go as base64 in input_audio, and the
  // classify mode reduces the answer to one word.
  const json classify = {
      {"messages",
       {{{"role", "system"},
         {"content",
          "Listen to the audio. Reply with exactly one word: YES if the person is agreeing or "
          "confirming, NO if they're declining, UNCLEAR otherwise. Nothing else."}},
        {{"role", "user"},
         {"content",
          {{{"type", "input_audio"}, {"input_audio", {{"data", b64(wav)}, {"format", "wav"}}}}}}}}},
      {"mode", "classify"}};
  // The recording says yes while the service claims No thanks, so the word returned shows whose
  // hearing was used: NO means the service, YES the built-in recogniser.
  struct Heard {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    const char* expected;
  } heard_cases[] = {
      {"service hears",
       [](httplib::Response& r) { r.set_content(R"({"text":"No thanks."})", "application/json"); }, "NO"},
      {"service fails", [](httplib::Response& r) { r.status = 500; }, "YES"},
      {"malformed answer", [](httplib::Response& r) { r.set_content(R"({"txt":)", "application/json"); },
       "YES"},
  };
  for (const auto& c : heard_cases) {
    service.on_transcription(c.answer);
    auto r = backend.post("/functions/v1/voice", classify.dump(), token);
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->status, 200) << c.name << ": " << r->body;
    EXPECT_EQ(json::parse(r->body)["answer"], c.expected) << c.name;
  }
  ASSERT_FALSE(service.recordings().empty());
  // The first recording must arrive byte for byte as sent. EXPECT_TRUE on a comparison, with the
  // size as the message, keeps raw audio out of the test output when it fails.
  EXPECT_TRUE(service.recordings().front() == wav) << service.recordings().front().size() << " bytes sent";
  EXPECT_EQ(service.transcription_models().front(), "school-ears");

  // A spoken answer: the service's speech (a tone at 24000 Hz) goes out as it is; when it fails, the
  // built-in voice speaks.
  speech::Samples tone(12000);
  // A sawtooth that repeats every 50 samples, which is 480 Hz at 24000 samples a second. Values
  // run from -10000 to 9600 and so fit in 16 bits. The 12000 samples last half a second.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i % 50) * 400 - 10000);
  const std::string tone_wav = speech::encode_wav(tone, 24000);
  // The request asks for the voice alloy and puts an instruction before the sentence. The checks
  // below expect the configured voice, verse, and the bare sentence All done. to reach the
  // service.
  const json say = {{"messages", {{{"role", "user"}, {"content", "Say exactly this, naturally: All done."}}}},
                    {"voice", "alloy"},
                    {"mode", "speak"}};
  // Collects the audio from a streamed reply. Only lines opening with a JSON object are read,
  // which skips blank lines and [DONE]; substr(6) cuts the leading data: and its space. Each chunk
  // is base64 of its own and is decoded before joining, and one that cannot be decoded adds
  // nothing.
  auto spoken_pcm = [&]() {
    auto r = backend.post("/functions/v1/voice", say.dump(), token);
    EXPECT_TRUE(r && r->status == 200);
    std::string pcm;
    std::istringstream lines(r ? r->body : "");
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("data: {", 0) != 0) continue;
      const json chunk = json::parse(line.substr(6));
      const std::string data = chunk["choices"][0]["delta"]["audio"]["data"];
      pcm += wf::local_backend::unbase64(data).value_or("");
    }
    return pcm;
  };
  service.on_speech([&](httplib::Response& r) { r.set_content(tone_wav, "audio/wav"); });
  const std::string from_service = spoken_pcm();
  // The raw samples at two bytes each, 24000 bytes in all. The WAV header is not part of it, so
  // the backend must have unwrapped the file and passed the samples on without resampling or
  // scaling them.
  const std::string tone_bytes(reinterpret_cast<const char*>(tone.data()), tone.size() * 2);
  EXPECT_TRUE(from_service == tone_bytes)
      << from_service.size() << " bytes of speech, the tone has " << tone_bytes.size();
  const json asked = json::parse(service.speech_requests().back());
  EXPECT_EQ(asked["model"], "school-voice");
  EXPECT_EQ(asked["voice"], "verse");
  EXPECT_EQ(asked["input"], "All done.");
  // The status and content type both look right here, so the backend has to notice from the bytes
  // themselves that this is no audio.
  service.on_speech([](httplib::Response& r) { r.set_content("not a wav file", "audio/wav"); });
  const std::string built_in = spoken_pcm();
  // At 24000 samples a second and two bytes a sample, 24000 bytes last exactly half a second.
  EXPECT_GT(built_in.size(), 24000u);  // more than half a second of speech
  // Rules out that the tone from the earlier answer was simply sent again.
  EXPECT_FALSE(built_in == from_service);
}

}  // namespace
