// The client of the backend's /voice endpoint: spoken answers (speak mode, streamed) and short
// classifications (classify mode).
#include <nlohmann/json.hpp>
#include <string_view>

#include "account/auth.h"
#include "account/errors.h"
#include "correction/words.h"
#include "platform/http.h"
#include "platform/services.h"
#include "storage/config.h"
#include "voice/base64.h"
#include "voice/voice.h"
#include "voice/voice_wire.h"

namespace wf::voice {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::chrono::seconds kSpeakTimeout{60};
constexpr std::chrono::seconds kClassifyTimeout{30};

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

platform::Headers _auth_headers() {
  std::optional<std::string> token = auth::get_valid_access_token();
  if (!token) throw NotSignedIn();
  return {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
}

void _handle_status(int status, const std::string& url) {
  if (status == 401) throw NotSignedIn();
  if (status == 429) throw UsageLimitExceeded();
  if (status >= 400) {
    platform::HttpResponse r;
    r.status = status;
    r.url = url;
    platform::raise_for_status(r);
  }
}

platform::HttpRequest voice_request(std::string body, std::chrono::seconds timeout) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = config::values().WRENFOLD_API_BASE + "/voice";
  req.headers = _auth_headers();
  req.body = std::move(body);
  req.connect_timeout = timeout;
  req.read_timeout = timeout;
  return req;
}

platform::HttpClient& http() {
  auto& client = platform::services().http;
  if (!client) throw std::logic_error("no HTTP client is installed");
  return *client;
}

// One classify-mode exchange; the answer trimmed and in upper case.
std::string classify(const Messages& messages) {
  platform::HttpRequest req = voice_request(classify_request_body(messages), kClassifyTimeout);
  platform::HttpResponse resp;
  try {
    resp = http().send(req);
  } catch (const platform::HttpTransportError& e) {
    throw NetworkError(e.what());
  }
  _handle_status(resp.status, req.url);
  const ordered_json data = ordered_json::parse(resp.body, nullptr, false);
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
      voice_request(speak_request_body(messages, config::values().TTS_VOICE), kSpeakTimeout);
  SpokenAnswerReader reader;
  try {
    http().stream(
        req, [&](int status) { _handle_status(status, req.url); },
        [&](std::string_view line) { reader.feed(line); });
  } catch (const platform::HttpTransportError& e) {
    throw NetworkError(e.what());
  }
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
  if (words::is_blank(text)) return;
  Messages convo = Messages::array();
  convo.push_back(ordered_json{{"role", "user"}, {"content", "Say exactly this, naturally: " + text}});
  auto [transcript, pcm] = stream_chat_with_audio(convo);
  play_pcm16(pcm, PCM_SAMPLE_RATE);
}

}  // namespace wf::voice
