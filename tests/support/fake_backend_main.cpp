// SPDX-License-Identifier: GPL-3.0-or-later
// wrenfold-fake-backend: the tests' fake of the hosted backend as a program of its own, for tests
// that run the application as a separate process.
//
//   wrenfold-fake-backend [--port N] [--port-file PATH] [--scenario FILE] [--log]
//
// Listens on 127.0.0.1 (port 0, the default, takes a free one), prints "port N" on its first line
// of standard output, writes N to PATH when asked (written whole, then renamed into place), and
// serves until SIGINT or SIGTERM. The app reaches it with SUPABASE_URL=http://127.0.0.1:N and
// SUPABASE_ANON_KEY=fake-anon-key. --log prints one line per request ("METHOD target endpoint").
//
// The scenario file is a JSON object; every member is optional:
//   {"accounts": [{"email": "...", "password": "...", "confirmed": true}],
//    "require_confirmation": false, "expires_in": 3600,
//    "usage_rows": [{"plan": "free", "tokens_used": 1234, "day": "2026-12-20"}],
//    "manifest": {"version": "1.5.0", "url": "..."}, "classify_answer": "FIX",
//    "accept_tokens": ["token-a"], "corrections": {"whole input text": "its correction"},
//    "voice": {"transcript": ["Hello ", "there."], "pcm_bytes": 4800, "line_delay_ms": 20},
//    "replies": {"correct": [{"status": 429, "json": {"error": "limit"}}, {"hang": true}],
//                "voice_speak": [{"lines": ["data: [DONE]"], "line_delay_ms": 10, "cut_after": 1}]}}
// Replies are queued per endpoint (sign_in, sign_up, recover, refresh, usage, correct, voice_speak,
// voice_classify, manifest, other) and used once each; members: status, json or body (+content_type),
// headers, delay_ms, lines, line_delay_ms, cut_after, hang.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "support/fake_backend.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

int usage() {
  std::cerr << "usage: wrenfold-fake-backend [--port N] [--port-file PATH] [--scenario FILE] [--log]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string port_file, scenario_file;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--port") {
      const char* v = value();
      if (!v) return usage();
      port = std::atoi(v);
    } else if (a == "--port-file") {
      const char* v = value();
      if (!v) return usage();
      port_file = v;
    } else if (a == "--scenario") {
      const char* v = value();
      if (!v) return usage();
      scenario_file = v;
    } else if (a == "--log") {
      log = true;
    } else {
      return usage();
    }
  }
  if (port < 0 || port > 65535) return usage();

  try {
    wf::test::FakeBackend fake(static_cast<std::uint16_t>(port));
    if (!scenario_file.empty()) {
      std::ifstream in(scenario_file);
      if (!in) throw std::runtime_error("cannot read scenario file " + scenario_file);
      fake.apply_scenario(nlohmann::json::parse(in));
    }
    if (log)
      fake.on_request([](const wf::test::RecordedRequest& r) {
        std::string line = r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + " " +
                           wf::test::to_string(r.endpoint) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      });
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("port %u\n", static_cast<unsigned>(fake.port()));
    std::fflush(stdout);
    if (!port_file.empty()) {
      const std::string tmp = port_file + ".tmp";
      {
        std::ofstream out(tmp, std::ios::trunc);
        out << fake.port() << "\n";
        if (!out) throw std::runtime_error("cannot write port file " + port_file);
      }
      std::filesystem::rename(tmp, port_file);
    }
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } catch (const std::exception& e) {
    std::cerr << "wrenfold-fake-backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
