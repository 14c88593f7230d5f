// SPDX-License-Identifier: GPL-3.0-or-later
// What goes over the wire to and from the voice endpoint: the request bodies, and the reader of the
// streamed speak-mode answer (event lines in, transcript and PCM audio out).
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wf::voice {

// The voice endpoint answered with something of the wrong shape.
class VoiceResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Takes the body's lines one by one, as they arrive, and gathers the answer. Lines that are not
// "data:" lines, the "[DONE]" marker, payloads that are not JSON and chunks without choices are
// skipped; a JSON chunk of the wrong shape throws VoiceResponseError.
class SpokenAnswerReader {
 public:
  void feed(std::string_view line);
  const std::string& transcript() const { return transcript_; }
  const std::string& audio() const { return audio_; }

 private:
  std::string transcript_;
  std::string audio_;
};

// {"messages": ..., "voice": ..., "mode": "speak"}, compact, members in this order.
std::string speak_request_body(const nlohmann::ordered_json& messages, const std::string& voice);
// {"messages": ..., "mode": "classify"}.
std::string classify_request_body(const nlohmann::ordered_json& messages);

}  // namespace wf::voice
