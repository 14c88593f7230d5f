// SPDX-License-Identifier: GPL-3.0-or-later
// The functions: /correct and /voice (a spoken answer streamed as events, or a short
// classification), each counted in the user's daily usage.
#include <algorithm>

#include "backend_state.h"
#include "encoding.h"
#include "http_answers.h"
#include "model_service.h"
#include "speech.h"
#include "voice_reply.h"

namespace wf::local_backend {
namespace {

using nlohmann::json;

// Both handlers pass the same gates in order: the user and the allowance, then a JSON object as
// body, then the members that the request needs. voice checks the conversation once and hands it
// to speak or classify, which index into it on the strength of that check. A configured model
// service is tried first, and its ModelError leads to the built-in engine instead of an error for
// the client. The allowance is tested before the work and the cost is added later, so one request
// can carry a user past the limit.
constexpr int kSpeechRate = 24000;
constexpr std::size_t kAudioPieceSamples = 6000;  // a quarter of a second
constexpr int kTokensPerRecording = 50;

// Takes four bytes as one token and rounds up: 5 bytes give (5 + 3) / 4 = 2, and none give 0.
std::int64_t estimate_tokens(std::size_t text_bytes) {
  return static_cast<std::int64_t>((text_bytes + 3) / 4);
}

// Text bytes and recordings of a conversation, for the token estimate.
std::int64_t conversation_tokens(const json& messages) {
  std::size_t bytes = 0;
  std::int64_t recordings = 0;
  for (const auto& m : messages) {
    if (!m.is_object() || !m.contains("content")) continue;
    const json& c = m["content"];
    if (c.is_string()) bytes += c.get_ref<const std::string&>().size();
    if (c.is_array())
      for (const auto& item : c) {
        if (!item.is_object()) continue;
        // value() throws when "type" is present but not a string; conversation_problem has ruled
        // that out before speak or classify calls this.
        if (item.value("type", "") == "input_audio") ++recordings;
        if (item.contains("text") && item["text"].is_string())
          bytes += item["text"].get_ref<const std::string&>().size();
      }
  }
  // Bytes are summed before rounding, so short messages are not each rounded up: two 2-byte texts
  // and one recording give 1 + 50 = 51.
  return estimate_tokens(bytes) + recordings * kTokensPerRecording;
}

// The shape of a conversation: an array of objects with a role and a string or list content.
std::optional<std::string> conversation_problem(const json& body) {
  // The result is the message for the client, and nothing means the shape is right. Loosening a
  // check here affects speak and classify, which read "role", "content" and "type" without testing
  // them again.
  auto it = body.find("messages");
  if (it == body.end()) return "The member \"messages\" is missing.";
  if (!it->is_array() || it->empty()) return "\"messages\" must be a non-empty array.";
  for (const auto& m : *it) {
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !m.contains("content"))
      return "Every message needs a \"role\" and a \"content\".";
    const json& c = m["content"];
    if (!c.is_string() && !c.is_array()) return "A message's content must be a string or a list of items.";
    // An empty list passes, and members other than "type" are not examined here; classify checks a
    // recording's data itself.
    if (c.is_array())
      for (const auto& item : c)
        if (!item.is_object() || !item.contains("type") || !item["type"].is_string())
          return "Every content item needs a \"type\".";
  }
  return std::nullopt;
}

// Wraps one delta as a server-sent event. dump() without indentation keeps the JSON on one line,
// as a "data:" field needs, and the blank line ends the event.
std::string chunk_line(const json& delta) {
  json chunk = {{"object", "chat.completion.chunk"},
                {"choices", json::array({{{"index", 0}, {"delta", delta}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

}  // namespace

// The signed-in user with allowance left today; answers 401 or 429 and gives nothing otherwise.
std::optional<User> LocalBackend::Impl::function_user(const httplib::Request& req, httplib::Response& res) {
  auto u = bearer_user(req);
  if (!u) {
    function_error(res, 401, "Invalid JWT");
    return std::nullopt;
  }
  // Reaching the limit is enough to be refused: with a limit of 1000, a user at 999 still passes
  // and one at 1000 gets 429.
  if (store->tokens_used(u->id, today()) >= plan_limit(u->plan)) {
    function_error(res, 429, "Daily usage limit reached.");
    return std::nullopt;
  }
  return u;
}

void LocalBackend::Impl::correct(const httplib::Request& req, httplib::Response& res) {
  auto u = function_user(req, res);
  // function_user has already written the refusal, so nothing more is sent; json_body below works
  // the same way.
  if (!u) return;
  auto body = json_body(req, res, refuse_function_body);
  if (!body) return;
  auto text = string_member(*body, "text");
  if (!text) return function_error(res, 400, "The member \"text\" (a string) is missing.");
  // The organisation's model service answers first when there is one; the built-in corrector
  // answers when it fails, runs out of time or gives an answer that cannot stand.
  if (models && count_words(*text) <= kMaxWords) {
    try {
      const auto answer = models->correct(*text);
      // A count that is missing, zero or negative is replaced by an estimate over both texts: 10
      // bytes in and 12 out give 3 + 3 = 6.
      const std::int64_t tokens = answer.tokens && *answer.tokens > 0
                                      ? *answer.tokens
                                      : estimate_tokens(text->size()) + estimate_tokens(answer.text.size());
      // At least one token is charged, so even an empty text counts.
      store->add_usage(u->id, today(), std::max<std::int64_t>(1, tokens));
      log_line("Correction by the model service (" + models->settings().chat_model + ", " +
               std::to_string(tokens) + (answer.tokens ? " tokens)" : " tokens estimated)"));
      return send_json(res, 200, {{"corrected", answer.text}});
    } catch (const ModelError& e) {
      // Logging is all that happens here: control falls through to the built-in corrector, which
      // does its own charging.
      log_line(std::string("Correction by the built-in corrector: the model service failed: ") + e.what());
    }
  }
  Correction c;
  try {
    c = corrector->correct(*text, std::chrono::milliseconds(options.correction_budget_ms));
  } catch (const TextTooLong& e) {
    // Returns before add_usage, so a text refused for its length costs the user nothing.
    return function_error(res, 413, e.what());
  }
  store->add_usage(u->id, today(),
                   std::max<std::int64_t>(1, estimate_tokens(text->size()) + estimate_tokens(c.text.size())));
  send_json(res, 200, {{"corrected", c.text}});
}

void LocalBackend::Impl::voice(const httplib::Request& req, httplib::Response& res) {
  auto u = function_user(req, res);
  if (!u) return;
  auto body = json_body(req, res, refuse_function_body);
  if (!body) return;
  if (auto problem = conversation_problem(*body)) return function_error(res, 400, *problem);
  auto mode_member = body->find("mode");
  if (mode_member == body->end() || !mode_member->is_string())
    return function_error(res, 400, "\"mode\" (a string) must be \"speak\" or \"classify\".");
  const std::string mode = mode_member->get<std::string>();
  if (mode == "speak") return speak(*u, *body, res);
  if (mode == "classify") return classify(*u, *body, res);
  function_error(res, 400, "\"mode\" must be \"speak\" or \"classify\".");
}

// Works in two stages. The reply's text is made and charged here, before the answer starts; the
// sound is made later, one sentence for each call of the provider, so the client can begin to
// listen before the last sentence is spoken.
void LocalBackend::Impl::speak(const User& u, const json& body, httplib::Response& res) {
  const json& messages = body["messages"];
  // The provider runs after this function has returned, so it shares ownership of the sentences
  // and the position and captures neither body nor u.
  auto sentences = std::make_shared<std::vector<std::string>>(speak_reply(messages, *corrector));
  std::size_t reply_bytes = 0;
  // The extra byte stands for the space between sentences: "Hi." and "Bye." count 4 + 5 = 9 bytes,
  // or 3 tokens.
  for (const auto& s : *sentences) reply_bytes += s.size() + 1;
  store->add_usage(u.id, today(), conversation_tokens(messages) + estimate_tokens(reply_bytes));
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  auto next = std::make_shared<std::size_t>(0);
  // models is captured as a plain pointer, so the service must outlive every stream that is still
  // being sent.
  res.set_chunked_content_provider(
      "text/event-stream", [sentences, next, models = models.get()](std::size_t, httplib::DataSink& sink) {
        // Reached on the call after the last sentence, or on the first call when the reply has no
        // sentences.
        if (*next >= sentences->size()) {
          std::string done = "data: [DONE]\n\n";
          sink.write(done.data(), done.size());
          sink.done();
          return true;
        }
        std::size_t i = (*next)++;
        // Sentences before the last carry a trailing space, so the transcripts can be joined as
        // they come.
        std::string transcript = (*sentences)[i] + (i + 1 < sentences->size() ? " " : "");
        speech::Samples pcm;
        // The model service's voice where it has one, else the built-in one.
        if (models && !models->settings().speech_model.empty()) {
          try {
            pcm = models->speak((*sentences)[i], kSpeechRate);
          } catch (const ModelError& e) {
            log_line(std::string("Speech by the built-in voice: the model service failed: ") + e.what());
          }
        }
        try {
          // Empty samples mean that no service voice is set, that it failed or that it returned
          // nothing; the built-in voice covers all three.
          if (pcm.empty()) pcm = speech::synthesize((*sentences)[i], kSpeechRate);
        } catch (const std::exception& e) {
          // The answer cannot be completed: the stream ends without [DONE] and the client sees a failure.
          log_line(std::string("Speech failed: ") + e.what());
          return false;
        }
        // 24000 / 10 = 2400 zero samples, a tenth of a second. Without them the loop below would
        // not run and the sentence's transcript would be lost.
        if (pcm.empty()) pcm.assign(kSpeechRate / 10, 0);  // a text with nothing to say: a short silence
        for (std::size_t off = 0; off < pcm.size(); off += kAudioPieceSamples) {
          // The last piece may be shorter: 15000 samples go out as 6000, 6000 and 3000.
          std::size_t n = std::min(kAudioPieceSamples, pcm.size() - off);
          // Little-endian 16-bit PCM.
          std::vector<std::uint8_t> bytes(n * 2);
          for (std::size_t k = 0; k < n; ++k) {
            // Going through an unsigned type gives the same bytes on any host: -2 becomes 0xFFFE
            // and is written as FE, FF.
            auto v = static_cast<std::uint16_t>(pcm[off + k]);
            bytes[2 * k] = static_cast<std::uint8_t>(v & 0xFF);
            bytes[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
          }
          json audio = {{"data", base64(bytes.data(), bytes.size())}};
          // The transcript goes with the first piece alone; on each piece, a client that joins
          // them would show the sentence repeatedly.
          if (off == 0) audio["transcript"] = transcript;
          std::string line = chunk_line({{"audio", audio}});
          // A failed write ends the stream, so no further sentences are synthesized for a client
          // that has gone.
          if (!sink.write(line.data(), line.size())) return false;
        }
        return true;
      });
}

// Reduces the newest user message to text, from a recording or from its written content, and
// matches that against the question. Usage is added once there is an answer, so the 400 paths cost
// nothing.
void LocalBackend::Impl::classify(const User& u, const json& body, httplib::Response& res) {
  const json& messages = body["messages"];
  auto question = question_asked(messages);
  if (!question)
    return function_error(res, 400,
                          "The last system message must ask for STOP, FIX or CONTINUE, or for YES or NO.");
  // Points into body, which voice keeps alive during this call. The search runs from the end, so
  // later messages with other roles are passed over.
  const json* latest = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if ((*it)["role"] == "user") {
      latest = &*it;
      break;
    }
  if (!latest) return function_error(res, 400, "There is no user message to classify.");
  std::string heard;
  const json& content = (*latest)["content"];
  const json* audio = nullptr;
  // The loop does not stop at a match: the last of several recordings is used, and text beside it
  // is ignored.
  if (content.is_array())
    for (const auto& item : content)
      if (item["type"] == "input_audio") audio = &item;
  if (audio) {
    // A missing member becomes a null value, which fails is_object() below. The reference keeps
    // the temporary alive.
    const json& ia = audio->contains("input_audio") ? (*audio)["input_audio"] : json();
    if (!ia.is_object() || !ia.contains("data") || !ia["data"].is_string())
      return function_error(res, 400, "An input_audio item needs \"input_audio\": {\"data\": ...}.");
    auto wav = unbase64(ia["data"].get<std::string>());
    if (!wav) return function_error(res, 400, "The recording is not valid base64.");
    speech::Samples samples;
    try {
      // Decoding comes before the service is asked, so a malformed recording gets 400 whichever
      // recogniser would have heard it. The service receives the original WAV; the 16000 Hz
      // samples are for the built-in recogniser.
      speech::Audio a = speech::decode_wav(*wav);
      samples = speech::resample(a.samples, a.sample_rate, 16000);
    } catch (const speech::SpeechError& e) {
      return function_error(res, 400, e.what());
    }
    // A flag, since an empty transcript is a valid result from the service and must not start a
    // second recognition.
    bool heard_by_service = false;
    if (models && !models->settings().transcription_model.empty()) {
      try {
        heard = models->transcribe(*wav);
        heard_by_service = true;
      } catch (const ModelError& e) {
        log_line(std::string("Heard by the built-in recogniser: the model service failed: ") + e.what());
      }
    }
    if (!heard_by_service) heard = speech::recognise_answer(samples);
  } else {
    heard = content_text(content);
  }
  std::string answer = classify_answer(heard, *question);
  // The extra 1 is for the answer, and keeps the charge above zero.
  store->add_usage(u.id, today(), conversation_tokens(messages) + 1);
  log_line("Heard \"" + heard + "\": " + answer);
  send_json(res, 200, {{"answer", answer}});
}

}  // namespace wf::local_backend
