// SPDX-License-Identifier: GPL-3.0-or-later
#include "correction/llm_correction.h"

#include <nlohmann/json.hpp>

#include "account/auth.h"
#include "account/backend.h"
#include "account/errors.h"
#include "correction/words.h"
#include "storage/config.h"
#include "support/json_input.h"
#include "text/text.h"

namespace wf::llm_correction {
namespace {

// The backend answered with a success status but a body the client cannot use.
class MalformedAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

SelectionTooLong::SelectionTooLong(std::size_t word_count)
    : std::runtime_error("Selection too long: " + std::to_string(word_count) + " words"),
      word_count_(word_count) {}

std::string correct_text(const std::string& text) {
  if (text::is_blank(text)) return text;
  const std::size_t count = words::count(text);
  if (count > static_cast<std::size_t>(config::MAX_CORRECTION_WORDS)) throw SelectionTooLong(count);

  const std::string token = auth::require_access_token();
  // Bytes that are not UTF-8 cannot travel in JSON; they go as U+FFFD.
  const std::string body =
      nlohmann::json{{"text", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // 429, then 401, then any other status of 400 or more; a transport failure is a NetworkError.
  const auto response = backend::call_function(
      backend::make_request("POST", backend::function_url("/correct"), backend::function_headers(token), body,
                            backend::CORRECT_TIMEOUT));

  if (!support::json_input::nests_within(response.body))
    throw MalformedAnswer("Correction answer is nested too deeply");
  const auto answer = nlohmann::json::parse(response.body);  // throws nlohmann::json::parse_error
  if (!answer.is_object()) throw MalformedAnswer("Correction answer is not a JSON object");
  const auto it = answer.find("corrected");
  if (it == answer.end()) return text;
  if (!it->is_string()) {
    throw MalformedAnswer(std::string("Correction answer's \"corrected\" is not a string but ") +
                          it->type_name());
  }
  return it->get<std::string>();
}

}  // namespace wf::llm_correction
