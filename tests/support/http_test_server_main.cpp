// SPDX-License-Identifier: GPL-3.0-or-later
// wf-http-test-server: the loopback server of the HTTP client tests (support/http_test_server.h) as
// a Linux program of its own, for the Windows client's tests under Wine (a Windows test binary
// cannot link this machine's cpp-httplib).
//
//   wf-http-test-server PORT_FILE
//
// Writes "PORT FULL_PORT" to PORT_FILE once it listens, and serves until SIGTERM or SIGINT.
#include <pthread.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "support/http_test_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: wf-http-test-server PORT_FILE\n";
    return 2;
  }
  // The signals are taken by sigwait below, never by the server's threads, which inherit this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    wf::test::HttpTestServer server;
    const std::filesystem::path file = argv[1];
    {
      std::ofstream out(file.string() + ".tmp");
      out << server.port() << " " << server.full_port() << "\n";
    }
    std::filesystem::rename(file.string() + ".tmp", file);
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "wf-http-test-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
