// SPDX-License-Identifier: GPL-3.0-or-later
// The client of the backend's /voice endpoint: spoken answers (speak mode, streamed) and short
// classifications (classify mode).
#include <nlohmann/json.hpp>
#include <string_view>

#include "account/auth.h"
#include "account/backend.h"
#include "account/errors.h"
#include "platform/http.h"
#include "storage/config.h"
#include "support/json_input.h"
#include "text/text.h"
#include "voice/base64.h"
#include "voice/voice.h"
#include "voice/voice_wire.h"

namespace wf::voice {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* kIntentPrompt =
    "Based on the conversation so far, especially the user's most recent spoken message, reply with exactly "
    "one word:\n"
    "STOP - if the user is asking to stop, cancel, or end the conversation\n"
    "FIX - if the user is agreeing to have their text corrected/fixed\n"
    "CONTINUE - anything else\n"
    "Reply with only that one word, nothing else.";

constexpr const char* kYesNoPrompt =
    "Listen to the audio. Reply with exactly one word: YES if the person is agreeing or confirming, NO if "
    "they're declining, UNCLEAR otherwise. Nothing else.";

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The two headers of a voice request. NotSignedIn without a usable session; a NetworkError of a
// due token refresh passes through.
platform::Headers _auth_headers() {
  return backend::function_headers(auth::require_access_token());
}

platform::HttpRequest voice_request(std::string body, std::chrono::seconds timeout) {
  return backend::make_request("POST", backend::function_url("/voice"), _auth_headers(), std::move(body),
                               timeout);
}

// One classify-mode exchange; the answer trimmed and in upper case.
std::string classify(const Messages& messages) {
  // A transport failure is a NetworkError; 401, 429 and other failing statuses are judged there too
  // (NotSignedIn, UsageLimitExceeded, a general failure).
  const platform::HttpResponse resp =
      backend::call_function(voice_request(classify_request_body(messages), backend::VOICE_CLASSIFY_TIMEOUT));
  const ordered_json data = support::json_input::parse_or_discarded<ordered_json>(resp.body);
  if (!data.is_object()) throw VoiceResponseError("The voice service's classification is not a JSON object");
  std::string answer;
  if (auto it = data.find("answer"); it != data.end() && !it->is_null()) {
    if (!it->is_string()) throw VoiceResponseError("The voice service's classification answer is not text");
    answer = it->get<std::string>();
  }
  return upper_ascii(trim_ascii(answer));
}

}  // namespace

std::pair<std::string, std::string> stream_chat_with_audio(const Messages& messages) {
  const platform::HttpRequest req =
      voice_request(speak_request_body(messages, config::values().TTS_VOICE), backend::VOICE_SPEAK_TIMEOUT);
  SpokenAnswerReader reader;
  // The status is judged as soon as the headers are in; a transport failure before them is a
  // NetworkError, one while the body is read a general failure (what was gathered is dropped).
  backend::stream_function(req, [&](std::string_view line) { reader.feed(line); });
  return {reader.transcript(), reader.audio()};
}

std::string classify_intent(const Messages& messages) {
  Messages convo = messages;
  convo.push_back(ordered_json{{"role", "system"}, {"content", kIntentPrompt}});
  const std::string answer = classify(convo);
  if (answer.find("STOP") != std::string::npos) return "STOP";
  if (answer.find("FIX") != std::string::npos) return "FIX";
  return "CONTINUE";
}

std::string classify_yes_no_from_audio(const std::string& audio_b64) {
  ordered_json audio_item;
  audio_item["type"] = "input_audio";
  audio_item["input_audio"] = ordered_json{{"data", audio_b64}, {"format", "wav"}};
  Messages convo = Messages::array();
  convo.push_back(ordered_json{{"role", "system"}, {"content", kYesNoPrompt}});
  convo.push_back(ordered_json{{"role", "user"}, {"content", ordered_json::array({audio_item})}});
  const std::string answer = classify(convo);
  if (answer.find("YES") != std::string::npos) return "YES";
  if (answer.find("NO") != std::string::npos) return "NO";
  return "UNCLEAR";
}

void speak(const std::string& text) {
  if (text::is_blank(text)) return;
  Messages convo = Messages::array();
  convo.push_back(ordered_json{{"role", "user"}, {"content", "Say exactly this, naturally: " + text}});
  auto [transcript, pcm] = stream_chat_with_audio(convo);
  play_pcm16(pcm, PCM_SAMPLE_RATE);
}

}  // namespace wf::voice
