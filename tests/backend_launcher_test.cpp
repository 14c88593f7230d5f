// SPDX-License-Identifier: GPL-3.0-or-later
// The offline service's launcher with a fake service address and fake programs in virtual time:
// which addresses it serves, when it starts the program and with what, how long it waits, what it
// stops at the end, and the words the user reads when the service cannot be had.
#include "account/backend_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/services.h"
#include "storage/config.h"
#include "support/fake_clock.h"
#include "support/fake_processes.h"
#include "support/temp_dir.h"

namespace {

using namespace wf;
using backend_launcher::Launcher;
using backend_launcher::LaunchingHttpClient;
using backend_launcher::LocalServiceUnavailable;
using testing::ElementsAre;
using testing::HasSubstr;
using Program = test::FakeProcesses::Program;

// Stands in for the text a caller would normally show. The install test checks that it comes back
// unchanged when no launcher is set up and is replaced when one is.
constexpr const char* kInternet = "Could not reach Wrenfold's servers. Check your internet connection.";

// Each row differs from an accepted address in one respect. Ports 1 and 65535 mark the ends of the
// range, 0 and 65536 lie just outside it. A sign, trailing letters or a path void the address,
// though a lone final slash does not. The host must match in full, so localhost.example.com is
// refused despite its beginning.
TEST(BackendLauncherAddress, OnlyThisMachinesPlainAddressesWithAPortAreServed) {
  struct Case {
    const char* url;
    std::optional<int> port;
  };
  for (const auto& c :
       {Case{"http://127.0.0.1:54321", 54321}, Case{"http://127.0.0.1:54321/", 54321},
        Case{"http://localhost:8080", 8080}, Case{"http://127.0.0.1:1", 1},
        Case{"http://127.0.0.1:65535", 65535}, Case{"http://127.0.0.1", std::nullopt},
        Case{"http://127.0.0.1:", std::nullopt}, Case{"http://127.0.0.1:0", std::nullopt},
        Case{"http://127.0.0.1:65536", std::nullopt}, Case{"http://127.0.0.1:+80", std::nullopt},
        Case{"http://127.0.0.1:80x", std::nullopt}, Case{"http://127.0.0.1:54321/base", std::nullopt},
        Case{"https://127.0.0.1:54321", std::nullopt}, Case{"http://127.0.0.2:54321", std::nullopt},
        Case{"http://localhost.example.com:80", std::nullopt},
        Case{"https://wrenfold.example.com", std::nullopt}, Case{"", std::nullopt}})
    EXPECT_EQ(backend_launcher::own_port(c.url), c.port) << c.url;
}

// Wires a launcher and its HTTP client to one shared set of fakes. The fake processes hold the
// same clock and service as the launcher, so starting a program can bring the service up as
// virtual time passes.
class BackendLauncherTest : public ::testing::Test {
 protected:
  // The program file has to exist, because the launcher reports a missing one as a failure of its
  // own. The data folder is deliberately not created here, which lets a later test show that a
  // start creates it.
  BackendLauncherTest() {
    program_ = dir_.path() / "bin" / "wrenfold-local-backend";
    std::filesystem::create_directories(program_.parent_path());
    test::write_file(program_, "#!/bin/sh\n");
  }

  // Replaces both the launcher and the client, so a test may call it again after changing a fake.
  // The address must be one own_port accepts, since its result is dereferenced unchecked. With the
  // default key no --anon-key argument is expected.
  std::shared_ptr<Launcher> make(const std::string& url = "http://127.0.0.1:54321",
                                 const std::string& key = config::default_anon_key()) {
    backend_launcher::Options o;
    o.base_url = url;
    o.port = *backend_launcher::own_port(url);
    o.anon_key = key;
    o.placement = {program_, data_};
    launcher_ = std::make_shared<Launcher>(o, processes_, service_, clock_);
    client_ = std::make_shared<LaunchingHttpClient>(launcher_, service_);
    return launcher_;
  }

  // Needs make() first, as launcher_ and client_ are null until then. The address is built from
  // the launcher's own origin, so the client treats the request as one for the local service.
  platform::HttpResponse request(const std::string& path = "/auth/v1/token") {
    platform::HttpRequest r;
    r.url = launcher_->origin() + path;
    return client_->send(r);
  }

  test::TempDir dir_;
  std::filesystem::path program_;
  std::filesystem::path data_ = dir_.path() / "data";
  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  std::shared_ptr<test::FakeService> service_ = std::make_shared<test::FakeService>();
  // Members are initialised in declaration order, so clock_ and service_ must stay above this
  // line. Moved below it, they would be copied here before they were constructed.
  std::shared_ptr<test::FakeProcesses> processes_ = std::make_shared<test::FakeProcesses>(clock_, service_);
  std::shared_ptr<Launcher> launcher_;
  std::shared_ptr<LaunchingHttpClient> client_;
};

TEST_F(BackendLauncherTest, AServiceThatAnswersIsUsedAsItIsAndLeftRunningAtTheEnd) {
  service_->up = true;
  make();
  EXPECT_EQ(request().status, 200);
  EXPECT_EQ(request().status, 200);
  launcher_->stop();
  EXPECT_TRUE(processes_->started().empty());
  EXPECT_EQ(processes_->stops, 0);
  EXPECT_TRUE(service_->up);
  // One look at the address, then the requests themselves.
  EXPECT_THAT(service_->urls(), ElementsAre("http://127.0.0.1:54321/", "http://127.0.0.1:54321/auth/v1/token",
                                            "http://127.0.0.1:54321/auth/v1/token"));
}

TEST_F(BackendLauncherTest, NothingAnsweringStartsTheProgramWaitsForItAndStopsItAtTheEnd) {
  // The port in the address, 6001, must reappear as the --port argument, so that the program
  // listens where the client will look.
  make("http://localhost:6001/");
  EXPECT_EQ(request("/functions/v1/correct").status, 200);
  ASSERT_EQ(processes_->started().size(), 1u);
  const auto spec = processes_->started()[0];
  EXPECT_EQ(spec.program, program_);
  EXPECT_THAT(spec.args, ElementsAre("--port", "6001", "--data-dir", data_.string()));
  EXPECT_EQ(spec.log_file, data_ / "server.log");
  EXPECT_TRUE(std::filesystem::is_directory(data_));
  // Waited in steps until the program's first answer (0.35 s in), no longer.
  EXPECT_GE(clock_->slept(), 0.35);
  // An upper limit well under a second shows that the launcher looks again in short steps rather
  // than sleeping through the whole 15 s bound.
  EXPECT_LT(clock_->slept(), 1.0);
  EXPECT_FALSE(launcher_->failed());
  // Later requests find it running: no second start.
  request();
  EXPECT_EQ(processes_->started().size(), 1u);
  launcher_->stop();
  EXPECT_EQ(processes_->stops, 1);
  EXPECT_FALSE(service_->up);
  // After the end nothing is started again.
  EXPECT_THROW(request(), LocalServiceUnavailable);
  EXPECT_EQ(processes_->started().size(), 1u);
}

TEST_F(BackendLauncherTest, TheAnonymousKeyIsNamedOnlyWhenItIsNotTheBuiltInOne) {
  make("http://127.0.0.1:54321", "another-key");
  request();
  EXPECT_THAT(processes_->started().at(0).args,
              ElementsAre("--port", "54321", "--data-dir", data_.string(), "--anon-key", "another-key"));
}

// Covers the ways a start can go wrong. Each row gives a fragment of the message that tells the
// cases apart and the virtual seconds that must pass before the failure is reported.
TEST_F(BackendLauncherTest, AProgramThatCannotBeHadIsAFailureThatNamesTheOfflineService) {
  struct Case {
    const char* name;
    Program program;
    bool remove_program;
    const char* why;
    double waited_at_least;
  };
  for (const auto& c : {Case{"missing", Program::Serves, true, "is missing", 0},
                        Case{"refused by the OS", Program::CannotStart, false, "cannot start", 0},
                        Case{"ends at once", Program::EndsAtOnce, false, "it ended at once", 0},
                        Case{"never answers", Program::NeverAnswers, false, "did not answer", 15}}) {
    SCOPED_TRACE(c.name);
    // New fake processes for each case start the stop count from zero. The clock is shared across
    // cases, which is why the waits below are measured as a difference from an earlier reading.
    processes_ = std::make_shared<test::FakeProcesses>(clock_, service_);
    processes_->program = c.program;
    if (c.remove_program) std::filesystem::remove(program_);
    make();
    const double before = clock_->slept();
    try {
      request();
      ADD_FAILURE() << "no failure";
    } catch (const LocalServiceUnavailable& e) {
      EXPECT_THAT(e.what(), HasSubstr("offline service could not be started"));
      EXPECT_THAT(e.what(), HasSubstr(c.why));
    }
    EXPECT_TRUE(launcher_->failed());
    // Bounded: an early end fails at once, a silent program after the bound, and is then stopped.
    EXPECT_GE(clock_->slept() - before, c.waited_at_least);
    EXPECT_LT(clock_->slept() - before, c.waited_at_least + 0.5);
    // A silent program is still running when the launcher gives up, so it must be stopped. In the
    // other three cases no process is left to stop.
    EXPECT_EQ(processes_->stops, c.program == Program::NeverAnswers ? 1 : 0);
    // Puts the program file back, or the following cases would fail as missing instead of for
    // their own reason.
    if (c.remove_program) test::write_file(program_, "#!/bin/sh\n");
  }
}

TEST_F(BackendLauncherTest, AServiceThatEndedIsStartedAgainOnTheNextUse) {
  make();
  request();
  processes_->crash_last();
  EXPECT_EQ(request().status, 200);
  EXPECT_EQ(processes_->started().size(), 2u);
  // A failed start is tried again too, once the program can run.
  processes_->crash_last();
  processes_->program = Program::EndsAtOnce;
  EXPECT_THROW(request(), LocalServiceUnavailable);
  processes_->program = Program::Serves;
  EXPECT_EQ(request().status, 200);
  EXPECT_FALSE(launcher_->failed());
  // The four starts are the first use, the restart after the crash, the attempt that ended at
  // once, and the one that served again.
  EXPECT_EQ(processes_->started().size(), 4u);
}

TEST_F(BackendLauncherTest, AServiceFoundRunningThatGoesIsStartedAfterTheFailedRequest) {
  service_->up = true;
  make();
  request();
  service_->up = false;  // someone stopped it
  // The launcher already saw the service answer, so this request goes out directly and fails in
  // transport. That failure makes the next request look again and start the program.
  EXPECT_THROW(request(), platform::HttpTransportError);
  EXPECT_TRUE(processes_->started().empty());
  EXPECT_EQ(request().status, 200);
  EXPECT_EQ(processes_->started().size(), 1u);
  launcher_->stop();
  EXPECT_EQ(processes_->stops, 1);
}

TEST_F(BackendLauncherTest, OtherAddressesPassStraightThrough) {
  make();
  platform::HttpRequest r;
  // Ports 543210 and 5432 each share a textual beginning with 54321, so comparing addresses by
  // prefix would catch the wrong ones. Three recorded URLs for three requests show that no extra
  // look at the service was made.
  for (const char* url :
       {"http://127.0.0.1:543210/x", "http://127.0.0.1:5432/x", "https://updates.example.com/x"}) {
    r.url = url;
    EXPECT_THROW(client_->send(r), platform::HttpTransportError) << url;
  }
  EXPECT_TRUE(processes_->started().empty());
  EXPECT_EQ(service_->urls().size(), 3u);
}

TEST_F(BackendLauncherTest, ARequestDuringAStartWaitsForItInsteadOfFailing) {
  make();
  std::atomic<bool> second_sent{false};
  std::atomic<bool> once{false};
  // Runs inside the launcher's virtual sleep and holds the first start open in real time. Only the
  // first sleep blocks; later ones return at once through the once flag.
  clock_->set_sleep_hook([&](double) {
    if (once) return;
    once = true;
    // The first start is waiting for its program; a second request comes in meanwhile.
    while (!second_sent) std::this_thread::yield();
    // second_sent is set just before the request is made, so this pause gives the second thread
    // real time to reach the launcher while the start is still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  std::thread first([&] { launcher_->ensure(); });
  std::optional<int> second_status;
  std::thread second([&] {
    while (!once) std::this_thread::yield();
    second_sent = true;
    second_status = request().status;
  });
  // Joining both threads before reading second_status makes the plain optional usable without a
  // lock.
  first.join();
  second.join();
  EXPECT_EQ(second_status, 200);
  EXPECT_EQ(processes_->started().size(), 1u);
}

// The process-wide launcher: set up only for this machine's address and with a way to start
// programs; the connection words follow.
class BackendLauncherInstall : public ::testing::Test {
 protected:
  // services() is process-wide, and install() swaps its HTTP client. Saving and restoring the
  // whole set keeps the fakes out of tests that run later.
  void SetUp() override { saved_ = platform::services(); }
  void TearDown() override {
    platform::services() = saved_;
    config::replace(config::from_environment());
  }
  void configure(const std::string& url) {
    auto v = config::from_environment();
    v.SUPABASE_URL = url;
    v.WRENFOLD_API_BASE = url + "/functions/v1";
    config::replace(v);
  }
  platform::Services saved_;
};

TEST_F(BackendLauncherInstall, ServesOnlyThisMachinesAddressAndTellsTheRightProblem) {
  test::TempDir dir;
  auto clock = std::make_shared<test::FakeClock>();
  auto service = std::make_shared<test::FakeService>();
  auto processes = std::make_shared<test::FakeProcesses>(clock, service);
  struct Case {
    const char* url;
    bool with_processes;
    bool installed;
  };
  // The first two rows fail on the address, the third on the absent way to start programs. Only
  // the last meets both conditions.
  for (const auto& c :
       {Case{"https://wrenfold.example.com", true, false}, Case{"http://127.0.0.2:54321", true, false},
        Case{"http://127.0.0.1:54321", false, false}, Case{"http://127.0.0.1:54321", true, true}}) {
    SCOPED_TRACE(c.url);
    configure(c.url);
    platform::services().http = service;
    platform::services().clock = clock;
    platform::services().processes = c.with_processes ? processes : nullptr;
    // Nothing ever creates missing-program, so the first request in the installed case is certain
    // to fail to start and the message must change.
    backend_launcher::set_placement({dir.path() / "missing-program", dir.path() / "data"});
    backend_launcher::install();
    EXPECT_EQ(backend_launcher::current() != nullptr, c.installed);
    // Installing replaces the HTTP client with a wrapping one, so a changed pointer shows that
    // requests now pass through the launcher.
    EXPECT_EQ(platform::services().http != service, c.installed);
    if (!c.installed) {
      EXPECT_EQ(backend_launcher::no_connection_text(kInternet), kInternet);
      continue;
    }
    // Before any failure the service is merely not answering; after a failed start, it says so.
    EXPECT_EQ(backend_launcher::no_connection_text(kInternet), backend_launcher::NOT_ANSWERING_TEXT);
    platform::HttpRequest r;
    r.url = c.url + std::string("/auth/v1/token");
    EXPECT_THROW(platform::services().http->send(r), LocalServiceUnavailable);
    const std::string text = backend_launcher::no_connection_text(kInternet);
    EXPECT_EQ(text, backend_launcher::NOT_STARTED_TEXT);
    EXPECT_THAT(text, HasSubstr("offline service"));
    EXPECT_THAT(text, testing::Not(HasSubstr("internet")));
    // The end of the app stops nothing that was not started.
    backend_launcher::stop();
    EXPECT_EQ(processes->stops, 0);
  }
}

}  // namespace
