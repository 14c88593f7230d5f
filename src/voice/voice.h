// SPDX-License-Identifier: GPL-3.0-or-later
// Voice: recording and playback (PortAudio, libsndfile) and the client of the backend's /voice
// endpoint.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace wf::voice {

inline constexpr int PCM_SAMPLE_RATE = 24000;

// Records from the default input device (16000 Hz mono) for the given seconds (RECORD_SECONDS when
// absent or zero) and returns the path of a new temporary WAV file.
std::string record_audio(std::optional<double> seconds = std::nullopt);
// Plays 16-bit signed little-endian mono PCM; returns when played. Empty returns at once.
void play_pcm16(const std::string& audio_bytes, int samplerate = PCM_SAMPLE_RATE);

// A conversation: a JSON array of chat messages {"role": ..., "content": ...} in member order.
using Messages = nlohmann::ordered_json;

// Speak mode, streamed. Returns (transcript, PCM bytes).
std::pair<std::string, std::string> stream_chat_with_audio(const Messages& messages);
// "STOP", "FIX" or "CONTINUE".
std::string classify_intent(const Messages& messages);
// "YES", "NO" or "UNCLEAR".
std::string classify_yes_no_from_audio(const std::string& audio_b64);
// Says a sentence aloud; returns after it has been played.
void speak(const std::string& text);

}  // namespace wf::voice
