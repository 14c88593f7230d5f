// SPDX-License-Identifier: GPL-3.0-or-later
// A model service that an organisation chose, spoken to over its OpenAI-compatible HTTP API: chat
// completions for corrections, and its transcription and speech endpoints for the voice function
// where they are configured. Every call has a time budget; a call that fails, runs out of time or
// gives an answer the backend's checks refuse throws ModelError, and the caller falls back to the
// built-in corrector, recogniser or voice.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wf::local_backend {

class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ModelServiceSettings {
  std::string url;                          // the API's base, e.g. https://models.example.org/v1
  std::string key;                          // sent as a bearer token; never logged
  std::string chat_model;                   // corrections
  std::string transcription_model;          // empty: recordings are heard by the built-in recogniser
  std::string speech_model;                 // empty: answers are spoken by the built-in voice
  std::string voice = "alloy";              // the speech endpoint's voice
  std::chrono::milliseconds budget{10000};  // per call, connection included
  std::string ca_file;                      // empty: the system's certificate authorities
};

class ModelService {
 public:
  // Throws ModelError when this build has no HTTP client for it or the URL is not http(s).
  explicit ModelService(ModelServiceSettings settings);
  ~ModelService();
  ModelService(const ModelService&) = delete;
  ModelService& operator=(const ModelService&) = delete;

  const ModelServiceSettings& settings() const { return s_; }

  struct Answer {
    std::string text;
    std::optional<std::int64_t> tokens;  // as the service reported them
  };
  // The corrected text, asked with the backend's own prompt; checked by correction_problem.
  Answer correct(const std::string& text) const;
  // The words in a WAV recording.
  std::string transcribe(const std::string& wav) const;
  // The text spoken, as mono 16-bit samples at `sample_rate`.
  std::vector<std::int16_t> speak(const std::string& text, int sample_rate) const;

 private:
  ModelServiceSettings s_;
};

// The instructions a correction is asked with.
const std::string& correction_prompt();
// Why an answer cannot stand as the correction of `original` (empty, far longer than the text, in
// another language or not a correction of it at all); nothing when it can.
std::optional<std::string> correction_problem(const std::string& original, const std::string& answer);

}  // namespace wf::local_backend
