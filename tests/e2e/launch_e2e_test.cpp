// SPDX-License-Identifier: GPL-3.0-or-later
// End to end: the real wrenfold executable with the default backend address, in a network namespace
// of its own where nothing answers on that port at first. The app starts wrenfold-local-backend from
// beside itself, the user signs in and corrects a selection through it, and the service ends with the
// app; a service that already ran is left running. Run by scripts/test.d/56-e2e-offline-service.
#include <signal.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include "e2e/e2e_support.h"
#include "support/temp_dir.h"

namespace {

using namespace wf::test::e2e;

constexpr const char* kAddress = "http://127.0.0.1:54321";
// The name /proc gives wrenfold-local-backend (cut to 15 characters).
constexpr const char* kServiceName = "wrenfold-local-";

bool answers() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(54321);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

// Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW).
void ask_to_close(const std::string& id) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(id);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

class EndToEndOfflineService : public EndToEnd {
 protected:
  void SetUp() override {
    if (!std::getenv("WF_E2E_OFFLINE_SERVICE")) GTEST_SKIP() << "needs scripts/test.d/56-e2e-offline-service";
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(wait_until([] { return !answers(); }, 5s)) << "something already answers on the default port";
    data_ = xdg_data_.path() / "wrenfold-local-backend";
  }

  // The app with the default address, the test's anonymous key and a data folder of the test's own.
  std::unique_ptr<App> start_app(const std::string& name) {
    return std::make_unique<App>(appdata_.path(), kAddress, name,
                                 std::vector<std::string>{"XDG_DATA_HOME=" + xdg_data_.str()});
  }

  void sign_up_and_in() {
    wf::platform::HttpRequest r;
    r.method = "POST";
    r.url = std::string(kAddress) + "/auth/v1/signup";
    r.headers = {{"apikey", "fake-anon-key"}, {"Content-Type", "application/json"}};
    r.body = R"({"email":"reader@example.com","password":"correct-horse"})";
    wf::platform::linux_os::CurlHttpClient http;
    ASSERT_EQ(http.send(r).status, 200);
    sign_in_beforehand();
  }

  void correct_a_selection(App& app) {
    TextViewWindow target("wf-e2e-target");
    target.set_text("Before. I recieve teh letter. After.");
    target.select(8, 29);
    ASSERT_TRUE(target.focus());
    sh("xdotool key ctrl+alt+d");
    EXPECT_TRUE(wait_until([&] { return target.text() == "Before. I receive the letter. After."; }, 20s))
        << target.text() << "\n"
        << app.output();
  }

  wf::test::TempDir xdg_data_;
  std::filesystem::path data_;
};

TEST_F(EndToEndOfflineService, TheAppStartsTheServiceCorrectsThroughItAndEndsItAtQuit) {
  // First start, without a session: the service comes up before the sign-in window needs it.
  auto first = start_app("first");
  ASSERT_TRUE(wait_until(answers, 20s)) << first->output();
  const auto started = first->child_pids(kServiceName);
  ASSERT_EQ(started.size(), 1u) << first->output();
  EXPECT_FALSE(wait_window("Wrenfold \u2014 Sign in").empty()) << first->output();
  sign_up_and_in();
  // The app is killed: the service it started goes with it.
  first.reset();
  EXPECT_TRUE(wait_until([&] { return !running(started[0]); }, 10s)) << "the service outlived the app";
  // Its main thread may read as ended while the others still close its socket.
  EXPECT_TRUE(wait_until([] { return !answers(); }, 5s));

  // Second start, signed in: the service is started again with the same data, and corrects.
  write_settings("auto");
  auto app = start_app("app");
  wait_running(*app);
  ASSERT_TRUE(wait_until(answers, 20s)) << app->output();
  const auto service = app->child_pids(kServiceName);
  ASSERT_EQ(service.size(), 1u) << app->output();
  // A second start meanwhile takes the single-instance lock first and starts nothing.
  App second(appdata_.path(), kAddress, "second", {"XDG_DATA_HOME=" + xdg_data_.str(), "-DISPLAY"});
  const auto second_status = second.wait_exit(10s);
  ASSERT_TRUE(second_status.has_value()) << second.output();
  EXPECT_EQ(trim(second.output()), "[Wrenfold] Already running \u2014 exiting.");
  EXPECT_EQ(app->child_pids(kServiceName), service);
  correct_a_selection(*app);
  EXPECT_NE(app->output().find("[Wrenfold] The offline service answers at http://127.0.0.1:54321."),
            std::string::npos)
      << app->output();
  // Its output went to its log in its data folder.
  EXPECT_NE(wf::test::read_file(data_ / "server.log").find("Listening on http://127.0.0.1:54321"),
            std::string::npos);

  choose_from_tray(1);
  auto status = app->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << app->output();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(running(service[0])) << "the service the app started still runs after Quit";
  EXPECT_TRUE(wait_until([] { return !answers(); }, 5s));
  EXPECT_NE(app->output().find("[Wrenfold] Stopped the offline service."), std::string::npos)
      << app->output();
}

TEST_F(EndToEndOfflineService, ClosingTheSignInWindowEndsTheAppAndTheServiceItStarted) {
  App app(appdata_.path(), kAddress, "app", {"XDG_DATA_HOME=" + xdg_data_.str()});
  const std::string id = wait_window("Wrenfold \u2014 Sign in");
  ASSERT_FALSE(id.empty()) << app.output();
  ASSERT_TRUE(wait_until(answers, 20s)) << app.output();
  const auto service = app.child_pids(kServiceName);
  ASSERT_EQ(service.size(), 1u) << app.output();
  ask_to_close(id);
  auto status = app.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(app.output().find("Sign-in cancelled"), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("[Wrenfold] Stopped the offline service."), std::string::npos) << app.output();
  EXPECT_FALSE(running(service[0]));
  EXPECT_TRUE(wait_until([] { return !answers(); }, 5s));
}

TEST_F(EndToEndOfflineService, AServiceThatAlreadyRanIsUsedAndLeftRunningAfterQuit) {
  // Started by the user, with the test's key, before the app.
  const std::filesystem::path log = xdg_data_.path() / "own.log";
  const std::string cmd =
      std::string(env_or("WF_E2E_LOCAL_BACKEND_BIN", "build/bin/wrenfold-local-backend")) +
      " --port 54321 --data-dir '" + data_.string() + "' --anon-key fake-anon-key >'" + log.string() +
      "' 2>&1 & echo $!";
  const pid_t own = std::stoi(sh(cmd));
  ASSERT_TRUE(wait_until(answers, 20s)) << wf::test::read_file(log);
  sign_up_and_in();
  write_settings("auto");
  auto app = start_app("app");
  wait_running(*app);
  EXPECT_TRUE(app->child_pids(kServiceName).empty());
  correct_a_selection(*app);
  choose_from_tray(1);
  auto status = app->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << app->output();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(running(own));
  EXPECT_TRUE(answers());
  EXPECT_NE(app->output().find("[Wrenfold] A backend already answers at http://127.0.0.1:54321."),
            std::string::npos)
      << app->output();
  EXPECT_EQ(app->output().find("offline service"), std::string::npos) << app->output();
  kill(own, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !running(own); }, 5s));
}

}  // namespace
