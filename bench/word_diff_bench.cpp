// SPDX-License-Identifier: GPL-3.0-or-later
// Benchmark of the word diff on 2000-word texts. With --write-inputs=DIR it writes the inputs
// instead (DIR/NAME.original.txt, DIR/NAME.corrected.txt) and prints their names, one a line.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "correction/word_diff.h"
#include "diff_inputs.h"

namespace {

// Both modes take their texts from wf::bench::diff_inputs(), so the written files hold the same
// inputs that get timed. main looks for the write option before Google Benchmark sees the
// arguments and, on finding it, returns without timing anything. Otherwise it registers two
// timings per input, the bare diff and its HTML rendering, and lets the library run them.
int write_inputs(const std::string& dir) {
  for (const auto& in : wf::bench::diff_inputs()) {
    for (const auto& [suffix, text] :
         {std::pair{".original.txt", &in.original}, {".corrected.txt", &in.corrected}}) {
      std::ofstream f(dir + "/" + in.name + suffix, std::ios::binary);
      f << *text;
      // Tested after the insertion, so a failed open (a missing directory, say) is reported here
      // too.
      if (!f) {
        std::cerr << "cannot write " << dir << "/" << in.name << suffix << "\n";
        return 1;
      }
    }
    std::cout << in.name << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kWrite = "--write-inputs=";
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], kWrite, std::strlen(kWrite)) == 0)
      return write_inputs(argv[k] + std::strlen(kWrite));
  }
  for (const auto& in : wf::bench::diff_inputs()) {
    // The lambda holds its own copy of in, because it runs in RunSpecifiedBenchmarks, after this
    // loop has ended.
    benchmark::RegisterBenchmark(("word_diff/" + in.name).c_str(), [in](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(wf::word_diff::word_diff(in.original, in.corrected));
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("render_diff_html/" + in.name).c_str(), [in](benchmark::State& state) {
      for (auto _ : state)
        benchmark::DoNotOptimize(wf::word_diff::_render_diff_html(in.original, in.corrected));
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
