// SPDX-License-Identifier: GPL-3.0-or-later
#include "voice_reply.h"

#include <chrono>
#include <set>
#include <sstream>

namespace wf::local_backend {
namespace {

// Turns a conversation, given as JSON messages, into short sentences to speak, and maps what was
// heard to a fixed answer word. speak_reply first looks for a line to repeat in the newest user
// message, then takes the selection from the first one, runs the corrector on it and words the
// changes through describe. question_asked reads from the last system message which answer is
// wanted, and classify_answer gives that answer. Nothing is remembered between calls: assistant
// messages in the list show that a turn is a later one.
constexpr std::chrono::milliseconds kSpeakBudget{1000};

constexpr std::string_view kSayExactly = "Say exactly this, naturally: ";
constexpr std::string_view kSelected = "Selected text: \"";

// A word's letters, to be read out one by one: "b e l i e v e" ("a lot" gives "a, l o t").
std::string spelled_out(const std::string& word) {
  std::string out;
  for (char ch : word) {
    if (ch == ' ') {
      // No space is added here because the next letter brings its own. An apostrophe is named the
      // same way: "don't" gives "d o n apostrophe t".
      out += ",";
    } else if (ch == '\'') {
      out += " apostrophe";
    } else if (ch == '-') {
      out += " hyphen";
    } else {
      if (!out.empty()) out += ' ';
      out += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
  }
  return out;
}

// One change as it is spoken: the right word and its spelling, since a misspelling often sounds just
// like the word meant.
std::string describe(const Change& c) {
  switch (c.kind) {
    case Change::Kind::spelling:
      return c.to + ", spelled " + spelled_out(c.to);
    case Change::Kind::capital:
      // For "Paris" this gives "Paris with a capital p", as spelled_out lowers the letter.
      return c.to + " with a capital " + spelled_out(c.to.substr(0, 1));
    case Change::Kind::doubled:
      return c.from + " is there twice";
  }
  return {};
}

// Changes ASCII letters alone, so the bytes of UTF-8 characters pass through untouched.
std::string lower(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (auto& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// The space added at the end flushes the last word. Apostrophes stay inside words, which lets
// "don't" match the list in classify_answer.
std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::string w;
  for (char ch : lower(text) + " ") {
    if ((ch >= 'a' && ch <= 'z') || ch == '\'') {
      w += ch;
    } else if (!w.empty()) {
      out.insert(w);
      w.clear();
    }
  }
  return out;
}

bool any_of_words(const std::set<std::string>& words, std::initializer_list<const char*> list) {
  for (const char* w : list)
    if (words.count(w)) return true;
  return false;
}

}  // namespace

std::string content_text(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& item : content) {
      if (item.is_object() && item.value("type", "") == "text" && item.contains("text") &&
          item["text"].is_string()) {
        if (!out.empty()) out += " ";
        out += item["text"].get<std::string>();
      }
    }
  }
  return out;
}

std::optional<std::string> selected_text(const nlohmann::json& messages) {
  for (const auto& m : messages) {
    if (!m.is_object() || m.value("role", "") != "user" || !m.contains("content")) continue;
    std::string text = content_text(m["content"]);
    auto start = text.find(kSelected);
    // The first user message with content decides: if it has no selection, later messages are not
    // searched.
    if (start == std::string::npos) return std::nullopt;
    start += kSelected.size();
    // Searching from the end keeps quotes inside the selection: He said "hi" to me survives whole.
    auto end = text.rfind('"');
    // With no closing quote, the last one found is the marker's own, at 15 while start is 16, so
    // the rest of the message is taken.
    if (end == std::string::npos || end < start) return text.substr(start);
    return text.substr(start, end - start);
  }
  return std::nullopt;
}

std::vector<std::string> speak_reply(const nlohmann::json& messages, Corrector& corrector) {
  // "Say exactly this" in the latest user message: the sentence itself.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user" || !it->contains("content")) continue;
    std::string text = content_text((*it)["content"]);
    if (text.rfind(kSayExactly, 0) == 0) return {text.substr(kSayExactly.size())};
    break;
  }

  auto selection = selected_text(messages);
  if (!selection) return {"Select some text first, then ask me about it."};
  // Checked before the corrector runs, so an overlong selection costs no correction time.
  if (count_words(*selection) > kMaxWords)
    return {"That is more than I can check at once.",
            "Select at most " + std::to_string(kMaxWords) + " words and ask me again."};
  Correction c = corrector.correct(*selection, kSpeakBudget);

  // An earlier assistant message means the changes were already described, so the later turns
  // offer the fix instead of listing them again.
  int answered = 0;
  for (const auto& m : messages)
    if (m.is_object() && m.value("role", "") == "assistant") ++answered;
  if (answered > 0) {
    if (c.changes.empty()) return {"It still looks right to me.", "Say stop when you are done."};
    return {"I can fix it for you now.", "Just say fix it, or say stop."};
  }

  const auto n = c.changes.size();
  if (n == 0) return {"Yes, that looks right to me."};
  // One spelling change to "believe" is spoken as "Nearly. It's believe, spelled b e l i e v e."
  if (n == 1) return {"Nearly. It's " + describe(c.changes[0]) + ".", "Shall I fix it?"};
  if (n == 2)
    return {"Two things: " + describe(c.changes[0]) + ".", "And " + describe(c.changes[1]) + ".",
            "Shall I fix them?"};
  return {"I found " + std::to_string(n) + " things. The first is " + describe(c.changes[0]) + ".",
          "Shall I fix them all?"};
}

std::optional<Question> question_asked(const nlohmann::json& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "system" || !it->contains("content")) continue;
    std::string text = upper(content_text((*it)["content"]));
    // Tested before YES and NO, so a prompt that holds both pairs counts as an intent question.
    // The text was raised to upper case, so the prompt's own case does not matter.
    if (text.find("STOP") != std::string::npos && text.find("FIX") != std::string::npos)
      return Question::intent;
    if (text.find("YES") != std::string::npos && text.find("NO") != std::string::npos)
      return Question::yes_no;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string classify_answer(const std::string& heard, Question q) {
  auto words = words_of(heard);
  // Negative words win over positive ones in both kinds of question: "don't fix it" holds "don't"
  // and "fix" and gives STOP, or NO.
  const bool negative =
      any_of_words(words, {"no", "nope", "nah", "not", "never", "don't", "stop", "cancel", "quit"});
  const bool positive = any_of_words(
      words, {"yes", "yeah", "yep", "sure", "okay", "ok", "please", "fix", "correct", "ahead", "do"});
  if (q == Question::intent) {
    if (negative) return "STOP";
    if (positive) return "FIX";
    // Only a request to go on continues: silence or anything not understood ends the conversation.
    const bool go_on = any_of_words(words, {"go", "more", "continue", "tell", "explain", "why", "what", "how",
                                            "again", "repeat", "which", "where", "spell"});
    return go_on ? "CONTINUE" : "STOP";
  }
  if (negative) return "NO";
  if (positive) return "YES";
  return "UNCLEAR";
}

}  // namespace wf::local_backend
