// SPDX-License-Identifier: GPL-3.0-or-later
// sway_paste_latency_driver: the time from the correction hotkey to the pasted text in auto mode on
// Wayland, in a GTK 3 text view of its own in a headless sway session, the press sent from a
// virtual keyboard and reaching Wrenfold through the sway binding it set up, against a fake
// backend that answers at once. Run by bench/sway-paste-latency.
//
//   WF_E2E_BACKEND_URL   the fake backend        WF_E2E_APP   the wrenfold executable
//   PASTE_ROUNDS         rounds (default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "wayland/sway_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBefore = "Before. I recieve teh letter. After.";
const std::string kAfter = "Before. I receive the letter. After.";

}  // namespace

int main() {
  using namespace wf::test::sway;
  using wf::test::e2e::App;
  const char* backend = std::getenv("WF_E2E_BACKEND_URL");
  if (!backend || !std::getenv("SWAYSOCK")) {
    std::fprintf(stderr, "sway_paste_latency_driver: run it through bench/sway-paste-latency\n");
    return 2;
  }
  const int rounds = std::max(1, std::atoi(wf::test::e2e::env_or("PASTE_ROUNDS", "20")));

  wf::test::TempDir appdata;
  {
    wf::test::ScopedEnv env("APPDATA", appdata.str().c_str());
    auto values = wf::config::from_environment();
    values.SUPABASE_URL = backend;
    values.SUPABASE_ANON_KEY = "fake-anon-key";
    values.WRENFOLD_API_BASE = std::string(backend) + "/functions/v1";
    wf::config::replace(values);
    wf::platform::services().http = std::make_shared<wf::platform::linux_os::CurlHttpClient>();
    wf::auth::sign_in("reader@example.com", "correct-horse");
  }
  std::filesystem::create_directories(appdata.path() / "Wrenfold");
  wf::test::write_file(
      appdata.path() / "Wrenfold" / "settings.json",
      "{\n  \"correction_mode\": \"auto\",\n  \"voice_auto_fix\": true,\n  \"hotkey_check\": "
      "\"ctrl+alt+d\",\n  \"hotkey_voice\": \"ctrl+alt+v\"\n}");

  wf::test::desktop::start_gtk_thread();
  App app(appdata.path(), backend);
  if (!app.wait_output("[Wrenfold] Mode: ", 15s)) {
    std::fprintf(stderr, "wrenfold did not start:\n%s", app.output().c_str());
    return 1;
  }
  wf::test::desktop::TextViewWindow target("wf-sway-bench");
  if (!wait_until([] { return has_window("wf-sway-bench"); })) return 1;
  wf::test::write_file(appdata.path() / "clip", "what the user had");
  CopiedByAnother clip(appdata.path() / "clip", "text/plain;charset=utf-8");

  std::vector<double> ms;
  int missed = 0;
  for (int r = 0; r < rounds; ++r) {
    target.set_text(kBefore);
    target.select(8, 29);
    if (!focus("wf-sway-bench", &target)) return 1;
    const auto start = Clock::now();
    keys().send("ctrl+alt+d");
    bool pasted = false;
    while (Clock::now() - start < 10s) {
      if (target.text() == kAfter) {
        pasted = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (!pasted) {
      ++missed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The command ends once it has given the clipboard back.
    wait_until([] { return paste() == "what the user had"; }, 10s);
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("gtk on sway  no paste arrived in %d rounds\n", rounds);
    return 1;
  }
  std::printf("gtk on sway  min %6.1f  median %6.1f  max %6.1f ms  (%zu rounds%s)\n", ms.front(),
              ms[ms.size() / 2], ms.back(), ms.size(), missed ? ", some missed" : "");
  return 0;
}
