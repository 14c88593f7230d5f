// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/error_report.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/errors.h"
#include "support/capture.h"

using namespace std::chrono_literals;
using wf::test::OutputCapture;

namespace {

// Where a trace places the throw: function, file and line from the debug information; on Windows
// the module and offset (mingw's debug information is read afterwards, with addr2line).
#ifdef _WIN32
constexpr const char* kThrowFunction = "";
constexpr const char* kThrowPlace = "error_report_test.exe+0x";
#else
constexpr const char* kThrowFunction = "refuse_connection at ";
constexpr const char* kThrowPlace = "error_report_test.cpp:";
#endif

[[gnu::noinline]] void refuse_connection() {
  throw wf::NetworkError("Connection refused");
}

}  // namespace

TEST(ErrorReport, DetachedBodyThatFailsIsReportedThenAfterRuns) {
  OutputCapture err(OutputCapture::Stream::err);
  std::promise<void> after_ran;
  wf::support::threads::start_detached([] { refuse_connection(); }, [&] { after_ran.set_value(); });
  ASSERT_EQ(after_ran.get_future().wait_for(5s), std::future_status::ready);
  std::string report = err.text();
  EXPECT_NE(report.find("wf::NetworkError: Connection refused\n"), std::string::npos) << report;
  // The trace is the one of the throw, not of the place where the report is made.
  EXPECT_NE(report.find(kThrowFunction), std::string::npos) << report;
  EXPECT_NE(report.find(kThrowPlace), std::string::npos) << report;
}

TEST(ErrorReport, AfterRunsWhateverTheBodyDoes) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string expected;  // in the report; empty: no report
  };
  const Case cases[] = {
      {"normal end", [] {}, ""},
      {"no body", nullptr, ""},
      {"not a std::exception", [] { throw 42; }, "int\n"},
      {"no message", [] { throw wf::NotSignedIn(); }, "wf::NotSignedIn\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCapture err(OutputCapture::Stream::err);
    std::promise<void> after_ran;
    wf::support::threads::start_detached(c.body, [&] { after_ran.set_value(); });
    ASSERT_EQ(after_ran.get_future().wait_for(5s), std::future_status::ready);
    if (c.expected.empty())
      EXPECT_EQ(err.text(), "");
    else
      EXPECT_NE(err.text().find(c.expected), std::string::npos) << err.text();
  }
}

TEST(ErrorReport, DescribesTheGivenErrorOrTheOneInFlight) {
  try {
    throw wf::UsageLimitExceeded();
  } catch (...) {
  }
  // Made without a throw: no trace, in particular not the one of the earlier throw of its kind.
  std::string given = wf::support::error_report::describe(std::make_exception_ptr(wf::UsageLimitExceeded()));
  EXPECT_EQ(given.substr(given.find('\n') + 1), "wf::UsageLimitExceeded: Daily usage limit reached.\n");
  try {
    std::stoi("not a number");  // thrown inside the C++ library
  } catch (...) {
    std::string in_flight = wf::support::error_report::describe(nullptr);
    EXPECT_NE(in_flight.find("std::invalid_argument: stoi\n"), std::string::npos) << in_flight;
    EXPECT_NE(in_flight.find(kThrowPlace), std::string::npos) << in_flight;
  }
}

namespace {

std::atomic<int> g_destroyed{0};

struct Counted : std::runtime_error {
  Counted() : std::runtime_error("counted") {}
  Counted(const Counted& other) = default;
  ~Counted() override { ++g_destroyed; }
};

}  // namespace

TEST(ErrorReport, TraceTravelsWithTheErrorAndTheErrorIsStillDestroyed) {
  std::exception_ptr caught;
  std::thread([&] {
    try {
      refuse_connection();
    } catch (...) {
      caught = std::current_exception();
    }
  }).join();
  std::string report = wf::support::error_report::describe(caught);
  EXPECT_NE(report.find(kThrowFunction), std::string::npos) << report;
  EXPECT_NE(report.find(kThrowPlace), std::string::npos) << report;

  g_destroyed = 0;
  try {
    throw Counted();
  } catch (const Counted&) {
  }
  EXPECT_EQ(g_destroyed, 1);
  // Many errors alive at once: all are reported; those beyond the recorded ones without a trace.
  std::vector<std::exception_ptr> alive;
  for (int i = 0; i < 100; ++i) {
    try {
      throw Counted();
    } catch (...) {
      alive.push_back(std::current_exception());
    }
  }
  EXPECT_NE(wf::support::error_report::describe(alive.back()).find("Counted: counted\n"), std::string::npos);
  alive.clear();
  EXPECT_EQ(g_destroyed, 101);
}
