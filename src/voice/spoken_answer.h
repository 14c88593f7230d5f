// The reader of the voice endpoint's streamed speak-mode answer: event lines in, transcript and PCM
// audio out.
#pragma once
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

}  // namespace wf::voice
