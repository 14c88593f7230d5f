// SPDX-License-Identifier: GPL-3.0-or-later
// Real audio streams without a sound card: an ALSA configuration of the test's own, which gives the
// default device a microphone that reads known samples from a file and a speaker that pipes into
// the stand-in speaker (tests/tools/test_speaker.cpp), which keeps each playback as
// "<prefix>-NNN.wav". A process that gets ALSA_CONFIG_PATH naming it (and HOME at an empty folder,
// so that no ~/.asoundrc applies) records and plays through it with PortAudio.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace wf::test::alsa {

// The default device: capture reads `capture_raw` (float32 little-endian, mono, as the app opens
// it; each stream starts again at its beginning), playback goes to `speaker` at most
// `bytes_per_second` fast.
std::string config_text(const std::filesystem::path& capture_raw, const std::string& speaker_program,
                        const std::filesystem::path& speaker_prefix, int bytes_per_second);
// A default device on a card that is not there, as on a machine without sound hardware.
std::string missing_card_config_text();
// A default device whose capture works and whose playback names a card that is not there.
std::string no_speaker_config_text(const std::filesystem::path& capture_raw);
// Samples as raw float32 little-endian.
void write_float32_raw(const std::filesystem::path& path, const std::vector<float>& samples);
// The playback files under `dir` whose names start with `prefix`'s file name, oldest first.
std::vector<std::filesystem::path> speaker_files(const std::filesystem::path& dir);

}  // namespace wf::test::alsa
