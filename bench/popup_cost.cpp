// SPDX-License-Identifier: GPL-3.0-or-later
// What a confirmation popup costs to open with the app's own toolkit, whose card windows live in the
// card-window process (wrenfold-cards) started on demand: the time to the window mapped on screen
// with its page loaded, for an open with no card process running, the opens that follow while it is
// warm, and the road of a correction in confirm mode, where the popup is readied at the hotkey press
// (popup::prepare()) and the answer comes after the capture's fixed waits and the request. Also the
// memory of the app's process and of the card process tree along the way.
// Run it through bench/popup-cost (it needs an X session).
//   POPUP_COST_ROUNDS (3)       rounds of each cold case
//   POPUP_COST_LINGER_MS (3000) how long the card process stays after the last popup; the app's is
//                               20 s, which only makes the cold cases wait longer here
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/card_app_side.h"
#include "platform/services.h"
#include "windows/card_frame.h"
#include "windows/popup.h"
#include "windows/webview_dispatch.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<wf::platform::linux_os::CardProcessToolkit> toolkit;
std::mutex m;
std::condition_variable cv;
std::vector<Clock::time_point> shown;

struct Memory {
  long pss_kb = 0, private_kb = 0;
};

Memory memory_of(int pid) {
  Memory out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string key;
    long value = 0;
    if (!(in >> key >> value)) continue;
    if (key == "Pss:") out.pss_kb = value;
    if (key == "Private_Clean:" || key == "Private_Dirty:") out.private_kb += value;
  }
  return out;
}

std::vector<int> tree(int root) {
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      std::ifstream in(t.path() / "children");
      for (int c; in >> c;) out.push_back(c);
    }
  }
  return out;
}

void memory(const char* when) {
  const Memory app = memory_of(getpid());
  std::printf("  memory %-30s app PSS %5.1f MB (unshared %5.1f MB)", when, app.pss_kb / 1024.0,
              app.private_kb / 1024.0);
  if (const int host = toolkit->card_process_pid()) {
    Memory cards;
    auto pids = tree(host);
    for (int p : pids) {
      const Memory one = memory_of(p);
      cards.pss_kb += one.pss_kb;
      cards.private_kb += one.private_kb;
    }
    std::printf(", card processes %zu: PSS %5.1f MB (unshared %5.1f MB)\n", pids.size(),
                cards.pss_kb / 1024.0, cards.private_kb / 1024.0);
  } else {
    std::printf(", no card process\n");
  }
}

std::size_t shown_count() {
  std::lock_guard lock(m);
  return shown.size();
}

// Opens one popup; gives the moment it was on screen; then rejects it.
Clock::time_point open_once() {
  const std::size_t before = shown_count();
  auto result = std::async(std::launch::async,
                           [] { return wf::popup::show_confirmation("teh cat sat", "the cat sat"); });
  Clock::time_point t;
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return shown.size() > before; });
    t = shown.back();
  }
  auto windows = toolkit->windows();
  wf::card_frame::destroy_quietly(windows.back());
  result.wait();
  return t;
}

double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void wait_for_no_card_process() {
  while (toolkit->card_process_pid() != 0) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);  // the process and its web processes have ended
}

void row(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-58s min %6.1f, median %6.1f, max %6.1f ms (n=%zu)\n", what.c_str(), ms.front(),
              ms[ms.size() / 2], ms.back(), ms.size());
}

void bench() {
  std::thread([] { wf::webview_dispatch::dispatcher_entry(); }).detach();
  wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& done) { done(true); });
  const int rounds =
      std::max(1, std::atoi(std::getenv("POPUP_COST_ROUNDS") ? std::getenv("POPUP_COST_ROUNDS") : "3"));

  std::printf("popup cost: time to the popup on screen (page loaded), card windows in their own process\n");
  memory("before any card window:");

  std::vector<double> cold, warm;
  for (int r = 0; r < rounds; ++r) {
    wait_for_no_card_process();
    const auto t0 = Clock::now();
    cold.push_back(ms_since(t0, open_once()));
    if (r == 0) {
      memory("after the first popup closed:");
      for (int i = 0; i < 10; ++i) {
        const auto t = Clock::now();
        warm.push_back(ms_since(t, open_once()));
      }
    }
  }
  row("open with no card process, not readied", cold);
  row("open while the card process is warm", warm);

  // The hotkey press readies the popup; the answer comes after the capture (0.25 s of fixed waits)
  // and the request.
  std::vector<double> from_press;
  for (int r = 0; r < rounds; ++r) {
    wait_for_no_card_process();
    const auto press = Clock::now();
    wf::popup::prepare();
    from_press.push_back(ms_since(press, open_once()));
  }
  row("cold start from the press (answer at once)", from_press);
  for (auto request : {0ms, 2ms, 60ms, 300ms}) {
    std::vector<double> after_answer;
    for (int r = 0; r < rounds; ++r) {
      wait_for_no_card_process();
      wf::popup::prepare();
      std::this_thread::sleep_for(250ms + request);
      const auto answer = Clock::now();
      after_answer.push_back(ms_since(answer, open_once()));
    }
    row("answer to popup, cold, press + 250 ms capture + " + std::to_string(request.count()) + " ms request",
        after_answer);
  }
  {
    std::vector<double> after_answer;
    for (int r = 0; r < rounds; ++r) {
      open_once();  // the card process is warm
      wf::popup::prepare();
      std::this_thread::sleep_for(252ms);
      const auto answer = Clock::now();
      after_answer.push_back(ms_since(answer, open_once()));
    }
    row("answer to popup, warm, press + 250 ms capture + 2 ms request", after_answer);
  }
  memory("with the card process warm:");
  wait_for_no_card_process();
  memory("after the card process was let go:");
}

}  // namespace

int main() {
  const char* linger_env = std::getenv("POPUP_COST_LINGER_MS");
  const std::chrono::milliseconds linger{linger_env ? std::atoi(linger_env) : 3000};
  toolkit = std::make_shared<wf::platform::linux_os::CardProcessToolkit>(
      wf::platform::linux_os::card_process_program(), linger);
  wf::platform::services().toolkit = toolkit;
  toolkit->set_shown_observer([](const std::string&) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(m);
      shown.push_back(now);
    }
    cv.notify_all();
  });
  wf::platform::WindowSpec keepalive;
  keepalive.title = "keepalive";
  keepalive.width = keepalive.height = 1;
  toolkit->create_window(keepalive, {});
  toolkit->run([] {
    bench();
    std::fflush(stdout);
    _exit(0);
  });
  return 1;
}
