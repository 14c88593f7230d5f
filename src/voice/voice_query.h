// SPDX-License-Identifier: GPL-3.0-or-later
// The voice question command: a short spoken conversation about the selection, and the
// long-selection check.
#pragma once
#include <optional>
#include <string>

#include "correction/clipboard_utils.h"
#include "correction/word_diff.h"

namespace wf::voice_query {

inline constexpr int MAX_FOLLOWUP_TURNS = 8;
extern const char* const SYSTEM_PROMPT;

void handle_voice_check();
// Ends the conversation that runs now: the voice hotkey pressed again during one. The recording or
// playback under way stops at once; nothing more is sent, played or pasted. Any thread.
void _end_conversation();
// Records and returns the WAV file's bytes in standard base64.
std::string _record_and_encode(std::optional<double> seconds = std::nullopt);
// Records and returns the WAV file's bytes.
std::string _record_wav(std::optional<double> seconds = std::nullopt);
std::string _summarize_correction(const word_diff::Correction& correction);
// The long-selection road; pastes through `captured`, and dismisses `keeper` once it has tried to.
void _handle_long_text_voice_check(const clipboard_utils::CapturedSelection& captured,
                                   clipboard_utils::ClipboardKeeper& keeper);

}  // namespace wf::voice_query
