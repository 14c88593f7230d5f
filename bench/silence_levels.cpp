// SPDX-License-Identifier: GPL-3.0-or-later
// silence_levels FILE.wav...: for each 16-bit PCM WAV file, the level of its loudest 20 ms frame and
// how long its frames at or above a row of thresholds last, next to what the voice command decides.
// bench/silence-levels makes the inputs (spoken questions at several volumes, noise floors).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "voice/audio_level.h"

int main(int argc, char** argv) {
  const double thresholds[] = {-60, -55, -50, -45, -40};
  std::printf("%-28s %9s", "file", "loudest");
  for (double t : thresholds) std::printf("  >=%.0f dB", t);
  std::printf("  decision at %.0f dBFS\n", wf::voice::SILENCE_THRESHOLD_DBFS);
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = argv[i];
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    try {
      const auto at = wf::voice::measure_wav(bytes);
      std::printf("%-28s %7.1f dB", name.c_str(), at.loudest_frame_dbfs);
      for (double t : thresholds) std::printf("  %7.2f s", wf::voice::measure_wav(bytes, t).voiced_seconds);
      std::printf("  %s\n", wf::voice::is_silence(at) ? "silence" : "sent");
    } catch (const std::exception& e) {
      std::printf("%-28s %s\n", name.c_str(), e.what());
    }
  }
  return 0;
}
