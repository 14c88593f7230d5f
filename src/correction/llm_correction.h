// SPDX-License-Identifier: GPL-3.0-or-later
// The correction request: one call to the backend's /correct endpoint.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>

namespace wf::llm_correction {

class SelectionTooLong : public std::runtime_error {
 public:
  explicit SelectionTooLong(std::size_t word_count);
  std::size_t word_count() const { return word_count_; }

 private:
  std::size_t word_count_;
};

// The corrected text. Throws SelectionTooLong, NotSignedIn, NetworkError, UsageLimitExceeded, or a
// general failure (an HTTP status error, a parse error). An answer without "corrected" gives the
// text back unchanged; an answer whose "corrected" is not a string (null, a number, ...) is a general
// failure, so nothing is ever pasted from it.
std::string correct_text(const std::string& text);

}  // namespace wf::llm_correction
