// SPDX-License-Identifier: GPL-3.0-or-later
#include "model_service.h"

#ifdef WF_HAVE_CURL
#include "curl_handles.h"
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "speech.h"

namespace wf::local_backend {

using nlohmann::json;

// Talks to an OpenAI-compatible HTTP service to correct text, transcribe recordings and speak
// answers. Each request builds its own Call, which owns the libcurl handle and the memory that
// handle points into, and perform() turns transport failures and statuses outside 200 to 299 into
// ModelError. Corrections are read as a stream and cut off once they grow too long, then have to
// pass correction_problem before they are returned. A build without WF_HAVE_CURL keeps the same
// interface, but its constructor throws.
const std::string& correction_prompt() {
  static const std::string prompt =
      "You correct text written by people with dyslexia. Fix misspelled words, words confused with "
      "similar-sounding ones, missing or doubled words, grammar, capitals and punctuation. Keep the "
      "writer's own words wherever they are right, their meaning and tone, their language (never "
      "translate), and the layout: line breaks, lists, spacing and names as written. Do not add or leave "
      "out content, do not explain, comment or answer questions in the text. Reply with the corrected "
      "text only, nothing before or after it. If nothing needs correcting, reply with the text unchanged.";
  return prompt;
}

namespace {

// Character trigrams of the lower-cased letters and digits, with words separated by one space.
std::map<std::string, int> trigrams(const std::string& text) {
  // Bytes from 0x80 up count as letters, so accented and non-Latin UTF-8 text is compared too,
  // byte by byte. Runs of other characters shrink to one space, and none is put at the start:
  // "Cat, cat!" becomes "cat cat ".
  std::string norm;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80)
      norm += static_cast<char>(std::tolower(c));
    else if (!norm.empty() && norm.back() != ' ')
      norm += ' ';
  }
  std::map<std::string, int> out;
  // Written as i + 3 <= size because size - 3 would wrap around for texts shorter than three
  // bytes; those give an empty map.
  for (std::size_t i = 0; i + 3 <= norm.size(); ++i) ++out[norm.substr(i, 3)];
  return out;
}

// How much of the two texts' trigrams they share, from 0 to 1.
double likeness(const std::string& a, const std::string& b) {
  // Twice the shared count over the sum of both counts. "teh cat" and "the cat" have five trigrams
  // each and share " ca" and "cat", so the result is 2 * 2 / 10 = 0.4. Repeats count as often as
  // both texts have them. Two texts without trigrams give 1, which also avoids dividing by zero.
  const auto ta = trigrams(a), tb = trigrams(b);
  int shared = 0, total = 0;
  for (const auto& [g, n] : ta) {
    total += n;
    if (auto it = tb.find(g); it != tb.end()) shared += std::min(n, it->second);
  }
  for (const auto& [g, n] : tb) total += n;
  return total == 0 ? 1.0 : 2.0 * shared / total;
}

// The share of bytes outside ASCII: a text and its correction share their script.
double non_ascii(const std::string& t) {
  if (t.empty()) return 0;
  return static_cast<double>(std::count_if(t.begin(), t.end(), [](unsigned char c) { return c >= 0x80; })) /
         static_cast<double>(t.size());
}

// Once a first non-blank character is found, a last one exists too, so the second search cannot
// fail.
std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

}  // namespace

// Returns nothing when the answer is acceptable, otherwise a phrase that correct() puts into its
// error message. All sizes are in bytes, not characters. A blank answer is accepted only for a
// blank original.
std::optional<std::string> correction_problem(const std::string& original, const std::string& answer) {
  if (trimmed(answer).empty())
    return trimmed(original).empty() ? std::nullopt : std::optional<std::string>("it is empty");
  // The fixed 40 bytes leave room for short texts: 10 bytes allow 55, 100 bytes allow 190.
  // correct() uses the same formula to stop a stream early, so change both together.
  if (answer.size() > original.size() * 3 / 2 + 40) return "it is far longer than the text";
  // Plain English is at 0 and Cyrillic text near 1, since each of its letters takes two bytes, so
  // a swap between them is refused. A few accents added or removed in a longer text stay well
  // below 0.2.
  if (std::abs(non_ascii(answer) - non_ascii(original)) > 0.2) return "it is in another script";
  // A correction keeps much of the text's letters in order, even of a text full of slips (about half
  // of its letter triples); a translation or an answer to the text keeps few. A text of a word or two
  // has too few to tell.
  if (original.size() >= 12 && likeness(original, answer) < 0.3)
    return "it is not a correction of the text (another language?)";
  return std::nullopt;
}

#ifdef WF_HAVE_CURL
namespace {

struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Receives the body; `on_data` sees each piece and ends the transfer by returning false.
struct Sink {
  // Points at the local Reply in perform(), so a Sink is valid only while that function runs.
  Reply* reply;
  std::function<bool(std::string_view)> on_data;
  // Limit for the whole body in bytes, checked before a piece is appended, so the body never grows
  // past it.
  std::size_t most;
};

// Returning anything but the number of bytes received makes libcurl end the transfer with
// CURLE_WRITE_ERROR, which perform() turns into a message. The body is stored even when on_data
// reads along, because error replies and answers that were not streamed are parsed from it
// afterwards.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->reply->body.size() + n > sink->most) return 0;
  sink->reply->body.append(data, n);
  if (sink->on_data && !sink->on_data(std::string_view(data, n))) return 0;
  return n;
}

// One request: construct it, add either json_body() or form(), then call perform(). libcurl keeps
// pointers to the POST data, the header list, the form and the error buffer rather than copies, so
// these are members and live until the transfer is over.
class Call {
 public:
  Call(const ModelServiceSettings& s, const std::string& path) : curl_(curl_easy_init()) {
    if (!curl_) throw ModelError("libcurl could not start a transfer");
    url_ = s.url;
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
    url_ += path;
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // This limit covers the whole transfer, including the time an answer takes to stream.
    // Connecting gets at most 5000 ms of it: a budget of 10000 allows 5000 for connecting, one of
    // 2000 allows 2000.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.budget.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<long long>(s.budget.count(), 5000)));
    // Keeps libcurl from using signals for its timeouts, which is not safe in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
    if (!s.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
    headers_.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + s.key).c_str()));
  }

  void json_body(const json& body) {
    // body_ has to outlive this function because CURLOPT_POSTFIELDS stores only the pointer.
    // dump() throws nlohmann's own exception, not ModelError, when a string is not valid UTF-8.
    body_ = body.dump();
    // Appending to a list that already has an entry keeps its head, so headers_ still owns the
    // whole list and the result need not be stored.
    curl_slist_append(headers_.get(), "Content-Type: application/json");
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }

  curl_mime* form() {
    // The handle only refers to the form, so parts may still be added after this, up to perform().
    // libcurl writes the multipart Content-Type with its boundary itself, so do not combine this
    // with json_body().
    mime_.reset(curl_mime_init(curl_.get()));
    curl_easy_setopt(curl_.get(), CURLOPT_MIMEPOST, mime_.get());
    return mime_.get();
  }

  // `on_data` must not throw (it runs inside libcurl): it returns false with `stopped` saying why.
  Reply perform(std::size_t most, std::function<bool(std::string_view)> on_data = {},
                const std::string* stopped = nullptr) {
    Reply reply;
    Sink sink{&reply, std::move(on_data), most};
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(c);
    // Read before the result code is judged; the status stays 0 if no response arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    if (char* type = nullptr; curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
      reply.content_type = type;
    // write_body has two reasons to stop. If on_data stopped the transfer, `stopped` holds its
    // message; if it is empty, the body ran into `most`.
    if (rc == CURLE_WRITE_ERROR)
      throw ModelError(stopped && !stopped->empty() ? *stopped : "the answer is far longer than the text");
    if (rc == CURLE_OPERATION_TIMEDOUT) throw ModelError("no answer within " + budget_text(c));
    if (rc != CURLE_OK) throw ModelError(*error_ ? error_ : curl_easy_strerror(rc));
    // Redirects end up here too: libcurl does not follow them unless told to, so a 3xx status is
    // an error.
    if (reply.status < 200 || reply.status > 299) {
      // The service's own message, when it gives one (never the request, which holds the key).
      const json j = json::parse(reply.body, nullptr, false);
      std::string why;
      if (j.is_object() && j.contains("error")) {
        const json& e = j["error"];
        why = e.is_object() && e.contains("message") && e["message"].is_string()
                  ? e["message"].get<std::string>()
              : e.is_string() ? e.get<std::string>()
                              : "";
      }
      // Gives for example "status 401: invalid key", with the service's text cut to 200 bytes. A
      // body that is not JSON parses to a discarded value, and then only the status is shown.
      throw ModelError("status " + std::to_string(reply.status) +
                       (why.empty() ? "" : ": " + why.substr(0, 200)));
    }
    return reply;
  }

 private:
  // Reports the time that really passed, not the configured budget, because the connection limit
  // ends in the same error code. With a budget of 10000 ms, a host that never accepts is reported
  // at about 5000 ms.
  static std::string budget_text(CURL* c) {
    double t = 0;
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME, &t);
    return std::to_string(static_cast<long>(t * 1000)) + " ms";
  }
  CurlEasy curl_;
  CurlList headers_;
  CurlMime mime_;
  std::string url_, body_;
  char error_[CURL_ERROR_SIZE] = "";
};

// Prefers the service's own total and otherwise adds the two parts: 120 prompt and 30 completion
// tokens give 150. Returns nothing when neither form is present as integers, so "unknown" stays
// distinct from zero.
std::optional<std::int64_t> reported_tokens(const json& j) {
  if (!j.is_object() || !j.contains("usage") || !j["usage"].is_object()) return std::nullopt;
  const json& u = j["usage"];
  if (u.contains("total_tokens") && u["total_tokens"].is_number_integer())
    return u["total_tokens"].get<std::int64_t>();
  if (u.contains("prompt_tokens") && u.contains("completion_tokens") &&
      u["prompt_tokens"].is_number_integer() && u["completion_tokens"].is_number_integer())
    return u["prompt_tokens"].get<std::int64_t>() + u["completion_tokens"].get<std::int64_t>();
  return std::nullopt;
}

// The text of a whole (not streamed) chat completion.
std::string message_text(const json& j) {
  // Each level is checked before it is indexed, because operator[] on a const json value must not
  // be given a key that is absent.
  if (!j.is_object() || !j.contains("choices") || !j["choices"].is_array() || j["choices"].empty())
    throw ModelError("the answer has no choices");
  const json& first = j["choices"][0];
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object())
    throw ModelError("the answer's choice has no message");
  const json& m = first["message"];
  if (!m.contains("content") || !m["content"].is_string())
    throw ModelError("the answer's message has no text");
  return m["content"].get<std::string>();
}

}  // namespace

ModelService::ModelService(ModelServiceSettings settings) : s_(std::move(settings)) {
  if (!curl_started()) throw ModelError("libcurl could not be initialised");
  if (s_.url.rfind("http://", 0) != 0 && s_.url.rfind("https://", 0) != 0)
    throw ModelError("the model service's address must start with http:// or https://");
  if (s_.chat_model.empty()) throw ModelError("the model service needs a model name for corrections");
}

ModelService::~ModelService() = default;

ModelService::Answer ModelService::correct(const std::string& text) const {
  Call call(s_, "/chat/completions");
  // include_usage asks for the token counts, which a streamed completion otherwise leaves out.
  call.json_body({{"model", s_.chat_model},
                  {"temperature", 0},
                  {"stream", true},
                  {"stream_options", {{"include_usage", true}}},
                  {"messages", json::array({{{"role", "system"}, {"content", correction_prompt()}},
                                            {{"role", "user"}, {"content", text}}})}});
  // An answer is read as it comes; one that grows far past the text is cut off there.
  const std::size_t most_text = text.size() * 3 / 2 + 40;
  Answer answer;
  std::string pending;
  bool streamed = false;
  std::string stopped;
  // Pieces arrive cut at arbitrary points, even inside a JSON object, so `pending` keeps the
  // unfinished line until its newline comes. Returning false ends the transfer, and `stopped` must
  // be set first.
  auto read = [&](std::string_view piece) {
    pending.append(piece);
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank separator lines and other event-stream fields are skipped. The first "data:" line
      // marks the reply as streamed, which rules out reading the body as one whole completion
      // later.
      if (line.rfind("data:", 0) != 0) continue;
      streamed = true;
      std::string payload = trimmed(line.substr(5));
      // The end marker is not JSON and must not reach the parser. Reading goes on instead of
      // returning false, which would turn a finished answer into a write error.
      if (payload == "[DONE]") continue;
      const json chunk = json::parse(payload, nullptr, false);
      if (chunk.is_discarded() || !chunk.is_object()) {
        stopped = "a streamed piece is not JSON";
        return false;
      }
      // Taken before the look at the choices, because the piece with the token counts may carry
      // none. The last count reported wins.
      if (auto t = reported_tokens(chunk)) answer.tokens = t;
      if (!chunk.contains("choices") || !chunk["choices"].is_array()) continue;
      for (const auto& choice : chunk["choices"]) {
        if (!choice.is_object() || !choice.contains("delta") || !choice["delta"].is_object()) continue;
        const json& d = choice["delta"];
        if (d.contains("content") && d["content"].is_string()) answer.text += d["content"].get<std::string>();
      }
      if (answer.text.size() > most_text) {
        stopped = "its answer was refused: it is far longer than the text";
        return false;
      }
    }
    return true;
  };
  // An exception must not pass through libcurl's C code, so whatever the JSON handling throws
  // becomes a stop with a message.
  auto on_data = [&](std::string_view piece) {
    try {
      return read(piece);
    } catch (const std::exception&) {
      stopped = "a streamed piece has the wrong shape";
      return false;
    }
  };
  // The 1 MiB limit is on the raw body including the JSON around each piece, so it is separate
  // from the limit on the answer's text.
  Reply reply = call.perform(1 << 20, on_data, &stopped);
  if (!streamed) {
    // A service that does not stream answers with the whole completion.
    const json j = json::parse(reply.body, nullptr, false);
    if (j.is_discarded()) throw ModelError("the answer is not JSON");
    answer.text = message_text(j);
    answer.tokens = reported_tokens(j);
  }
  // Checked for streamed answers as well: the cut-off during reading only catches long ones, not
  // empty, translated or unrelated text.
  if (auto problem = correction_problem(text, answer.text))
    throw ModelError("its answer was refused: " + *problem);
  return answer;
}

std::string ModelService::transcribe(const std::string& wav) const {
  if (s_.transcription_model.empty()) throw ModelError("no transcription model is configured");
  Call call(s_, "/audio/transcriptions");
  curl_mime* form = call.form();
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, "file");
  // The file name makes libcurl send this part as a file upload rather than a plain form field.
  curl_mime_filename(file, "recording.wav");
  curl_mime_type(file, "audio/wav");
  // The size is passed because WAV data contains zero bytes. curl_mime_data copies the bytes, so
  // the part does not depend on `wav` afterwards.
  curl_mime_data(file, wav.data(), wav.size());
  curl_mimepart* model = curl_mime_addpart(form);
  curl_mime_name(model, "model");
  curl_mime_data(model, s_.transcription_model.c_str(), CURL_ZERO_TERMINATED);
  curl_mimepart* format = curl_mime_addpart(form);
  curl_mime_name(format, "response_format");
  curl_mime_data(format, "json", CURL_ZERO_TERMINATED);
  // At most 64 KiB of reply. Invalid JSON comes back as a discarded value, which the is_object
  // test below refuses along with a missing text.
  const Reply reply = call.perform(1 << 16);
  const json j = json::parse(reply.body, nullptr, false);
  if (!j.is_object() || !j.contains("text") || !j["text"].is_string())
    throw ModelError("the transcription has no text");
  return j["text"].get<std::string>();
}

std::vector<std::int16_t> ModelService::speak(const std::string& text, int sample_rate) const {
  if (s_.speech_model.empty()) throw ModelError("no speech model is configured");
  Call call(s_, "/audio/speech");
  call.json_body(
      {{"model", s_.speech_model}, {"input", text}, {"voice", s_.voice}, {"response_format", "wav"}});
  // Audio needs far more room than text, so up to 64 MiB is held in memory before it is decoded.
  const Reply reply = call.perform(64 << 20);
  try {
    const speech::Audio a = speech::decode_wav(reply.body);
    if (a.samples.empty()) throw ModelError("the speech has no samples");
    // Samples already at the wanted rate are returned unchanged; otherwise they are converted, so
    // the caller gets sample_rate whatever the service chose.
    return a.sample_rate == sample_rate ? a.samples : speech::resample(a.samples, a.sample_rate, sample_rate);
  } catch (const speech::SpeechError& e) {
    throw ModelError(std::string("the speech is not a WAV file: ") + e.what());
  }
}

#else

// Throwing here means no object ever exists in such a build; the methods below only complete the
// interface for the linker.
ModelService::ModelService(ModelServiceSettings settings) : s_(std::move(settings)) {
  throw ModelError("this build of the backend has no HTTP client for a model service");
}
ModelService::~ModelService() = default;
ModelService::Answer ModelService::correct(const std::string&) const {
  throw ModelError("no model service");
}
std::string ModelService::transcribe(const std::string&) const {
  throw ModelError("no model service");
}
std::vector<std::int16_t> ModelService::speak(const std::string&, int) const {
  throw ModelError("no model service");
}

#endif

}  // namespace wf::local_backend
