// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the streamed speak-mode answer of the voice endpoint.
#include "voice/voice_wire.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "support/json_input.h"
#include "voice/base64.h"

namespace wf::voice {
namespace {

using ordered_json = nlohmann::ordered_json;

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A text piece of a chunk: absent or null adds nothing; anything but text is the wrong shape.
const std::string* text_piece(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_string())
    throw VoiceResponseError(std::string("Voice stream chunk: '") + key + "' is not text");
  return it->get_ptr<const std::string*>();
}

const ordered_json* object_member(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object())
    throw VoiceResponseError(std::string("Voice stream chunk: '") + key + "' is not an object");
  return &*it;
}

// Text that is not valid UTF-8 is sent with replacement characters rather than not at all.
std::string dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// Written member by member so that the conversation, which holds every recording so far, is not
// copied into a new JSON object for each request.
std::string speak_request_body(const ordered_json& messages, const std::string& voice) {
  return "{\"messages\":" + dump(messages) + ",\"voice\":" + dump(voice) + ",\"mode\":\"speak\"}";
}

std::string classify_request_body(const ordered_json& messages) {
  return "{\"messages\":" + dump(messages) + ",\"mode\":\"classify\"}";
}

void SpokenAnswerReader::feed(std::string_view line) {
  if (!line.starts_with("data:")) return;
  const std::string_view payload = trim_ascii(line.substr(5));
  if (payload == "[DONE]") return;
  const ordered_json chunk = support::json_input::parse_or_discarded<ordered_json>(payload);
  if (chunk.is_discarded()) return;
  if (!chunk.is_object()) throw VoiceResponseError("Voice stream chunk is not a JSON object");
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || choices->is_null()) return;
  if (!choices->is_array()) throw VoiceResponseError("Voice stream chunk: 'choices' is not an array");
  if (choices->empty()) return;
  const ordered_json& choice = choices->front();
  if (!choice.is_object()) throw VoiceResponseError("Voice stream chunk: the first choice is not an object");
  const ordered_json* delta = object_member(choice, "delta");
  if (!delta) return;
  const ordered_json* audio = object_member(*delta, "audio");
  if (audio && !audio->empty()) {
    if (const std::string* data = text_piece(*audio, "data"); data && !data->empty()) {
      std::optional<std::string> pcm = base64::decode(*data);
      if (!pcm) throw VoiceResponseError("Voice stream chunk: the audio data is not valid base64");
      audio_ += *pcm;
    }
    if (const std::string* t = text_piece(*audio, "transcript")) transcript_ += *t;
  } else if (const std::string* content = text_piece(*delta, "content")) {
    transcript_ += *content;
  }
}

}  // namespace wf::voice
