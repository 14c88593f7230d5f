// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/alsa_config.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/temp_dir.h"

namespace wf::test::alsa {
namespace {

// Builds ALSA configuration texts and handles the files on either side of them: the raw samples
// the microphone reads and the WAV files the speaker leaves. Two of the configurations share one
// capture half, a file device over the null device, and differ only in where playback leads.
std::string capture_block(const std::filesystem::path& capture_raw) {
  return "  capture.pcm {\n"
         "    type file\n"
         "    slave.pcm { type null }\n"
         "    infile \"" +
         capture_raw.string() +
         "\"\n"
         "    file \"/dev/null\"\n"
         "    format \"raw\"\n"
         "  }\n";
}

}  // namespace

std::string config_text(const std::filesystem::path& capture_raw, const std::string& speaker_program,
                        const std::filesystem::path& speaker_prefix, int bytes_per_second) {
  // The leading | makes ALSA start the program and pipe the WAV data into it. Prefix and rate
  // follow as arguments parted by spaces, so neither path may hold a space.
  return "pcm.!default {\n"
         "  type asym\n" +
         capture_block(capture_raw) +
         "  playback.pcm {\n"
         "    type file\n"
         "    slave.pcm { type null }\n"
         "    file \"|" +
         speaker_program + " " + speaker_prefix.string() + " " + std::to_string(bytes_per_second) +
         "\"\n"
         "    format \"wav\"\n"
         "    perm 0644\n"
         "  }\n"
         "}\n";
}

std::string missing_card_config_text() {
  return "pcm.!default { type hw card 29 device 0 }\n";
}

std::string no_speaker_config_text(const std::filesystem::path& capture_raw) {
  return "pcm.!default {\n"
         "  type asym\n" +
         capture_block(capture_raw) +
         "  playback.pcm { type hw card 29 device 0 }\n"
         "}\n";
}

void write_float32_raw(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::string raw(samples.size() * 4, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t u;
    std::memcpy(&u, &samples[i], 4);
    // Shifting puts the low byte first on any host: 1.0f is 0x3f800000 and is written as 00 00 80
    // 3f.
    for (int b = 0; b < 4; ++b) raw[4 * i + b] = static_cast<char>((u >> (8 * b)) & 0xff);
  }
  write_file(path, raw);
}

std::vector<std::filesystem::path> speaker_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".wav") out.push_back(e.path());
  // A directory iterator promises no order, so the names decide it.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace wf::test::alsa
