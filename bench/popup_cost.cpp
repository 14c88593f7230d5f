// What a confirmation popup costs to open: time from the show_confirmation call to the window
// mapped on screen (its page loaded), for the first open of the process, the opens that follow,
// an open after the web process was let go, and one after popup::prepare() during a simulated
// correction request. Also the memory of the process and of its web processes along the way.
// Run it through bench/popup-cost (it needs an X session).
#include <gtk/gtk.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk_toolkit.h"
#include "platform/services.h"
#include "shell/webview_dispatch.h"
#include "windows/card_frame.h"
#include "windows/popup.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::mutex m;
std::condition_variable cv;
std::vector<Clock::time_point> shown;

// PSS in kB of one process, from smaps_rollup.
long pss_kb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "Pss:") {
      f >> value;
      return value;
    }
    f.ignore(1 << 20, '\n');
  }
  return 0;
}

long rss_kb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The web processes among this process's descendants.
std::vector<int> web_processes() {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string d = e.path().filename();
    if (d.empty() || !std::isdigit(static_cast<unsigned char>(d[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (state == 'Z') continue;
    parent[std::stoi(d)] = ppid;
    name[std::stoi(d)] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<int> out;
  const int self = getpid();
  for (auto& [pid, n] : name) {
    if (n.rfind("WebKitWebProces", 0) != 0) continue;
    for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == self) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

void memory(const char* when) {
  long web = 0;
  auto procs = web_processes();
  for (int p : procs) web += pss_kb(p);
  std::printf("  memory %-34s process RSS %4ld MB, web processes %zu (PSS %ld MB)\n", when,
              rss_kb(getpid()) / 1024, procs.size(), web / 1024);
}

// Opens one popup, gives the time from the call to the window on screen, then rejects it.
double open_once() {
  std::size_t before;
  {
    std::lock_guard lock(m);
    before = shown.size();
  }
  const auto t0 = Clock::now();
  auto result = std::async(std::launch::async,
                           [] { return wf::popup::show_confirmation("teh cat sat", "the cat sat"); });
  Clock::time_point t1;
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return shown.size() > before; });
    t1 = shown.back();
  }
  auto windows = wf::platform::services().toolkit->windows();
  wf::card_frame::destroy_quietly(windows.back());
  result.wait();
  std::this_thread::sleep_for(100ms);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void row(const char* what, const std::vector<double>& ms) {
  auto sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() == 1) {
    std::printf("  %-44s %7.1f ms\n", what, sorted[0]);
  } else {
    std::printf("  %-44s median %6.1f ms, min %6.1f, max %6.1f (n=%zu)\n", what, sorted[sorted.size() / 2],
                sorted.front(), sorted.back(), sorted.size());
  }
}

void bench() {
  std::thread([] { wf::webview_dispatch::dispatcher_entry(); }).detach();
  wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& done) { done(true); });
  const int later = 10;
  std::printf("popup cost: time from show_confirmation to the window on screen (page loaded)\n");
  memory("before any card window:");
  row("first open (no web context yet)", {open_once()});
  memory("after the first popup closed:");
  std::vector<double> next;
  for (int i = 0; i < later; ++i) next.push_back(open_once());
  row("later opens (web process kept warm)", next);

  const auto linger = wf::platform::linux_os::SPARE_LINGER + 2s;
  std::printf("  waiting %lld s for the web process to be let go...\n",
              static_cast<long long>(linger.count()));
  std::this_thread::sleep_for(linger);
  memory("after the linger time:");
  row("open after the web process was let go", {open_once()});

  // popup::prepare() while a correction request is in flight, for requests of several lengths.
  for (auto in_flight : {100ms, 300ms, 1000ms}) {
    std::this_thread::sleep_for(linger);
    wf::popup::prepare();
    std::this_thread::sleep_for(in_flight);
    const std::string what = "open " + std::to_string(in_flight.count()) + " ms after popup::prepare()";
    row(what.c_str(), {open_once()});
  }
  memory("at the end:");
}

}  // namespace

int main() {
  auto toolkit = std::make_shared<wf::platform::linux_os::GtkToolkit>();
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
