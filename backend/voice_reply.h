// SPDX-License-Identifier: GPL-3.0-or-later
// What the local backend's voice endpoint says and hears: the short spoken reply to a conversation
// about a selected text, and the mapping of a heard answer to the word the client expects.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corrector.h"

namespace wf::local_backend {

// The selection quoted in the conversation's first user message ("Selected text: \"...\"").
std::optional<std::string> selected_text(const nlohmann::json& messages);
// The reply to a speak-mode conversation, as sentences to be spoken one after the other.
std::vector<std::string> speak_reply(const nlohmann::json& messages, Corrector& corrector);

enum class Question { intent, yes_no };
// Which answer the last system message asks for; absent when it asks for neither.
std::optional<Question> question_asked(const nlohmann::json& messages);
// "STOP", "FIX" or "CONTINUE" for Question::intent; "YES", "NO" or "UNCLEAR" for Question::yes_no.
std::string classify_answer(const std::string& heard, Question q);

// The plain text of a message's content (a string, or the text items of a list joined by spaces).
std::string content_text(const nlohmann::json& content);

}  // namespace wf::local_backend
