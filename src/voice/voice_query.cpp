// The voice question command: a short spoken conversation about the selected text, and the shorter
// road for long selections (one correction, a spoken summary, a spoken yes or no).
#include "voice/voice_query.h"

#include <exception>
#include <string>
#include <tuple>

#include "account/errors.h"
#include "correction/clipboard_utils.h"
#include "correction/llm_correction.h"
#include "correction/word_diff.h"
#include "correction/words.h"
#include "platform/error_report.h"
#include "platform/log.h"
#include "storage/app_state.h"
#include "storage/config.h"
#include "voice/voice.h"
#include "windows/auth_window.h"
#include "windows/popup.h"

namespace wf::voice_query {

const char* const SYSTEM_PROMPT =
    "You are a friendly writing helper for someone with dyslexia.\n"
    "They have selected some text and are asking you a spoken question about it \u2014\n"
    "usually whether it's spelled or written correctly.\n"
    "\n"
    "Answer briefly and conversationally, like a person would, not like a checklist.\n"
    "If the text has spelling, grammar, or word-order problems, say so clearly\n"
    "(e.g. \"No, a couple of things are off\") and mention that you can fix it for\n"
    "them if they'd like. If it's correct, just say so warmly and briefly.\n"
    "Keep your answer under 3 sentences.\n";

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* kNothingChanged = "Okay, I won't change anything.";

ordered_json audio_item(const std::string& audio_b64) {
  ordered_json item;
  item["type"] = "input_audio";
  item["input_audio"] = ordered_json{{"data", audio_b64}, {"format", "wav"}};
  return item;
}

ordered_json message(const char* role, ordered_json content) {
  ordered_json m;
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

bool same_when_trimmed(const std::string& a, const std::string& b) {
  return words::trim(a) == words::trim(b);
}

// Pastes the correction at once in auto mode, or after the confirmation popup in any other mode,
// and says what was done.
void apply_correction(const std::string& selected, const std::string& corrected,
                      const std::string& previous) {
  if (app_state::store().correction_mode() == "auto") {
    clipboard_utils::replace_selected_text(corrected, previous);
    log::penmoor("Correction applied silently (auto mode).");
    voice::speak("Done \u2014 I've fixed it and pasted the corrected version in.");
    return;
  }
  if (popup::show_confirmation(selected, corrected)) {
    clipboard_utils::replace_selected_text(corrected, previous);
    log::penmoor("Correction applied.");
    voice::speak("Done \u2014 I've pasted the corrected version in.");
  } else {
    log::penmoor("Correction declined.");
  }
}

void listen_log(int seconds, const char* prompt) {
  log::penmoor("Listening for " + std::to_string(seconds) + "s \u2014 " + prompt);
}

}  // namespace

std::string _summarize_correction(const std::string& original, const std::string& corrected) {
  const int n = word_diff::count_changes(original, corrected);
  if (n == 0) return "Looks correct \u2014 no changes needed.";
  if (n == 1) return "I found one thing to fix. Want me to correct it?";
  return "I found " + std::to_string(n) +
         " things to fix \u2014 mostly spelling and wording. Want me to correct it?";
}

void _handle_long_text_voice_check(const std::string& selected_text, const std::string& previous_clipboard) {
  std::string corrected;
  bool failed = false;
  try {
    corrected = llm_correction::correct_text(selected_text);
  } catch (const std::exception& e) {
    log::penmoor(std::string("Correction failed: ") + e.what());
    failed = true;
  }
  if (failed) {
    voice::speak("Sorry, something went wrong checking that.");
    return;
  }

  const std::string summary = _summarize_correction(selected_text, corrected);
  log::penmoor("Summary: " + summary);
  voice::speak(summary);
  if (same_when_trimmed(corrected, selected_text)) return;

  listen_log(config::SHORT_RECORD_SECONDS, "yes or no...");
  const std::string recording = _record_and_encode(config::SHORT_RECORD_SECONDS);
  std::string answer;
  try {
    answer = voice::classify_yes_no_from_audio(recording);
  } catch (const std::exception& e) {
    log::penmoor(std::string("Yes/no check failed: ") + e.what());
    return;
  }
  log::penmoor("Heard: " + answer);
  if (answer != "YES") {
    voice::speak(kNothingChanged);
    return;
  }
  apply_correction(selected_text, corrected, previous_clipboard);
}

void handle_voice_check() {
  log::wrenfold("Grabbing selected text...");
  const clipboard_utils::CapturedSelection captured = clipboard_utils::get_selected_text();
  const std::string& selected = captured.text;
  if (words::is_blank(selected)) {
    log::penmoor("Nothing selected \u2014 select some text first.");
    return;
  }

  const std::size_t count = words::count(selected);
  if (count > static_cast<std::size_t>(config::LONG_TEXT_WORD_THRESHOLD)) {
    log::wrenfold("Long selection (" + std::to_string(count) + " words) \u2014 using summary mode.");
    try {
      _handle_long_text_voice_check(selected, captured.previous_clipboard);
    } catch (const NotSignedIn&) {
      log::wrenfold("Not signed in.");
      auth_window::show_sign_in();
    } catch (const NetworkError&) {
      log::wrenfold("Could not reach Wrenfold's servers.");
    } catch (const UsageLimitExceeded&) {
      log::wrenfold("Daily usage limit reached.");
    }
    return;
  }

  voice::Messages conversation = voice::Messages::array();
  conversation.push_back(message("system", SYSTEM_PROMPT));
  listen_log(config::RECORD_SECONDS, "ask your question now...");
  const std::string question = _record_and_encode(config::RECORD_SECONDS);
  ordered_json first = ordered_json::array();
  first.push_back(ordered_json{{"type", "text"}, {"text", "Selected text: \"" + selected + "\""}});
  first.push_back(audio_item(question));
  conversation.push_back(message("user", std::move(first)));

  for (int turn = 0; turn < MAX_FOLLOWUP_TURNS; ++turn) {
    std::string transcript, audio;
    try {
      std::tie(transcript, audio) = voice::stream_chat_with_audio(conversation);
    } catch (const NotSignedIn&) {
      log::wrenfold("Not signed in.");
      auth_window::show_sign_in();
      return;
    } catch (const NetworkError&) {
      log::wrenfold("Could not reach Wrenfold's servers.");
      return;
    } catch (const UsageLimitExceeded&) {
      log::wrenfold("Daily usage limit reached.");
      return;
    } catch (const std::exception&) {
      log::wrenfold("Voice query failed:");
      error_report::report(std::current_exception());
      return;
    }

    log::penmoor("Response: " + transcript);
    voice::play_pcm16(audio, voice::PCM_SAMPLE_RATE);
    conversation.push_back(message("assistant", transcript));

    // The first answer replies to the question itself; only later answers follow something the
    // user said about going on, stopping or fixing.
    const std::string intent = turn == 0 ? "CONTINUE" : voice::classify_intent(conversation);
    log::penmoor("Detected intent: " + intent);

    if (intent == "STOP") {
      log::penmoor("Conversation ended (user declined).");
      voice::speak(kNothingChanged);
      return;
    }
    if (intent == "FIX" && app_state::store().voice_auto_fix()) {
      const std::string corrected = llm_correction::correct_text(selected);
      if (same_when_trimmed(corrected, selected)) return;
      apply_correction(selected, corrected, captured.previous_clipboard);
      return;
    }
    // No follow-up is recorded after the last answer: it would never be sent.
    if (turn + 1 == MAX_FOLLOWUP_TURNS) break;
    listen_log(config::RECORD_SECONDS, "your turn...");
    ordered_json followup = ordered_json::array();
    followup.push_back(audio_item(_record_and_encode(config::RECORD_SECONDS)));
    conversation.push_back(message("user", std::move(followup)));
  }
  log::penmoor("Conversation ended (reached max follow-up turns).");
}

}  // namespace wf::voice_query
