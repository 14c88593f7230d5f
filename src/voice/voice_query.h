// The voice question command: a short spoken conversation about the selection, and the
// long-selection check.
#pragma once
#include <optional>
#include <string>

namespace wf::voice_query {

inline constexpr int MAX_FOLLOWUP_TURNS = 8;
extern const char* const SYSTEM_PROMPT;

void handle_voice_check();
// Records and returns the WAV file's bytes in standard base64.
std::string _record_and_encode(std::optional<double> seconds = std::nullopt);
std::string _summarize_correction(const std::string& original, const std::string& corrected);
void _handle_long_text_voice_check(const std::string& selected_text, const std::string& previous_clipboard);

}  // namespace wf::voice_query
