// SPDX-License-Identifier: GPL-3.0-or-later
// Tests that capture standard output swallow the failure messages that GoogleTest prints while the
// capture is on. Including this header makes the program repeat each failed test's messages on
// standard error once the test has ended (and its captures are gone).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>

namespace wf::test {

class FailureEcho : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult& result = *info.result();
    if (!result.Failed()) return;
    std::fprintf(stderr, "---- failures of %s.%s, repeated:\n", info.test_suite_name(), info.name());
    for (int k = 0; k < result.total_part_count(); ++k) {
      const testing::TestPartResult& part = result.GetTestPartResult(k);
      if (!part.failed()) continue;
      std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                   part.message());
    }
    std::fflush(stderr);
  }

  static bool install() {
    testing::UnitTest::GetInstance()->listeners().Append(new FailureEcho);  // the list owns it
    return true;
  }
};

inline const bool kFailureEchoInstalled = FailureEcho::install();

}  // namespace wf::test
