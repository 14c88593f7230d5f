// SPDX-License-Identifier: GPL-3.0-or-later
// The voice question command: a short spoken conversation about the selected text, and the shorter
// road for long selections (one correction, a spoken summary, a spoken yes or no).
#include "voice/voice_query.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "account/backend_launcher.h"
#include "account/errors.h"
#include "correction/clipboard_utils.h"
#include "correction/correction_command.h"
#include "correction/llm_correction.h"
#include "correction/never_change.h"
#include "correction/word_diff.h"
#include "correction/words.h"
#include "platform/audio_device.h"
#include "storage/app_state.h"
#include "storage/config.h"
#include "support/error_report.h"
#include "support/log.h"
#include "text/text.h"
#include "voice/audio_level.h"
#include "voice/base64.h"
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
using clipboard_utils::CapturedSelection;
using clipboard_utils::ClipboardKeeper;
using clipboard_utils::PasteResult;

constexpr const char* kNothingChanged = "Okay, I won't change anything.";
constexpr const char* kHeardNothing = "I didn't hear anything, so I'll leave it there.";
constexpr const char* kTitle = "Wrenfold";
constexpr const char* kNoConnection = "Could not reach Wrenfold's servers. Check your internet connection.";
constexpr const char* kLimitReached = "You've reached today's usage limit.";

// Set by the voice hotkey pressed during a conversation; cleared when a conversation starts.
std::atomic<bool> g_end_requested{false};

// Leaves the conversation at the next step once the user has ended it.
struct Ended {};
void check_end() {
  if (g_end_requested.load()) throw Ended{};
}

// The notifications of one conversation: each message is shown once, however many steps fail
// for the same reason.
std::mutex g_told_mutex;
std::set<std::string> g_told;

void tell(const std::string& message) {
  {
    std::lock_guard lock(g_told_mutex);
    if (!g_told.insert(message).second) return;
  }
  correction::_notify_safe(correction::icon_ref().get(), message, kTitle);
}

std::string missing_device_message(const voice::NoAudioDevice& e) {
  return voice::no_audio_device_text(e.input());
}

// The notification for the failures that the correction command tells the user about too.
void tell_failure(const std::exception& e) {
  if (dynamic_cast<const NetworkError*>(&e)) {
    tell(backend_launcher::no_connection_text(kNoConnection));
  } else if (dynamic_cast<const UsageLimitExceeded*>(&e)) {
    tell(kLimitReached);
  } else if (auto* too_long = dynamic_cast<const llm_correction::SelectionTooLong*>(&e)) {
    tell("That selection is too long (" + std::to_string(too_long->word_count()) + " words, max " +
         std::to_string(config::MAX_CORRECTION_WORDS) + "). Try a smaller portion.");
  } else if (auto* device = dynamic_cast<const voice::NoAudioDevice*>(&e)) {
    tell(missing_device_message(*device));
  }
}

// The tray icon shows its listening state while it lives.
class ListeningCue {
 public:
  ListeningCue() : icon_(correction::icon_ref().get()) { show(true); }
  ~ListeningCue() { show(false); }
  ListeningCue(const ListeningCue&) = delete;
  ListeningCue& operator=(const ListeningCue&) = delete;

 private:
  void show(bool listening) {
    if (!icon_) return;
    try {
      icon_->set_listening(listening);
    } catch (...) {
      // The cue is a courtesy; the recording goes on without it.
    }
  }
  std::shared_ptr<platform::TrayIcon> icon_;
};

// Records the user; the recording's base64 text, or nothing when it is silence (a silent or muted
// microphone, nobody speaking), which is then not sent.
std::optional<std::string> listen(int seconds) {
  std::string wav;
  {
    ListeningCue cue;
    wav = _record_wav(seconds);
  }
  check_end();
  if (voice::is_silence(voice::measure_wav(wav))) return std::nullopt;
  return base64::encode(wav);
}

void heard_nothing() {
  support::log::penmoor("Heard nothing \u2014 conversation ended.");
  voice::speak(kHeardNothing);
}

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
  return text::trim(a) == text::trim(b);
}

// What is said instead of "Done" when the paste-back did not paste.
std::string not_pasted_line(PasteResult result) {
  switch (result) {
    case PasteResult::window_gone:
      return "I couldn't paste it, because the window with your text was closed. The fix is on the "
             "clipboard.";
    case PasteResult::window_not_active:
      return "I couldn't get back to your text, so I didn't paste it. The fix is on the clipboard.";
    default:
      return "I didn't paste it, because your text isn't selected any more. The fix is on the clipboard.";
  }
}

// Pastes into the window of the capture and says so; when that cannot be done safely, nothing is
// pasted, the correction stays on the clipboard, and the user is told so instead.
void paste_and_say(const CapturedSelection& captured, const std::string& corrected, ClipboardKeeper& keeper,
                   const char* applied_line, const char* done_line) {
  const PasteResult result = clipboard_utils::paste_back(captured, corrected);
  keeper.dismiss();
  if (result == PasteResult::pasted) {
    support::log::penmoor(applied_line);
    voice::speak(done_line);
    return;
  }
  tell(clipboard_utils::paste_failure_message(result));
  voice::speak(not_pasted_line(result));
}

// Pastes the correction at once in auto mode, or after the confirmation popup in any other mode,
// and says what was done.
void apply_correction(const CapturedSelection& captured, const word_diff::Correction& correction,
                      ClipboardKeeper& keeper) {
  using wf::correction::Outcome;
  const Outcome outcome = wf::correction::put_in_place(
      correction,
      [&](const std::string& text, Outcome how) {
        if (how == Outcome::pasted_at_once)
          paste_and_say(captured, text, keeper, "Correction applied silently (auto mode).",
                        "Done \u2014 I've fixed it and pasted the corrected version in.");
        else
          paste_and_say(captured, text, keeper, "Correction applied.",
                        "Done \u2014 I've pasted the corrected version in.");
      },
      tell);
  if (outcome == Outcome::rejected) support::log::penmoor("Correction declined.");
}

void listen_log(int seconds, const char* prompt) {
  support::log::penmoor("Listening for " + std::to_string(seconds) + "s \u2014 " + prompt);
}

}  // namespace

void _handle_long_text_voice_check(const CapturedSelection& captured, ClipboardKeeper& keeper) {
  const std::string& selected_text = captured.text;
  word_diff::Correction correction;
  bool failed = false;
  try {
    correction =
        never_change::apply(word_diff::diffed(selected_text, llm_correction::correct_text(selected_text)));
  } catch (const std::exception& e) {
    support::log::penmoor(std::string("Correction failed: ") + e.what());
    tell_failure(e);
    failed = true;
  }
  if (failed) {
    voice::speak("Sorry, something went wrong checking that.");
    return;
  }

  const std::string summary = _summarize_correction(correction);
  support::log::penmoor("Summary: " + summary);
  voice::speak(summary);
  check_end();
  if (same_when_trimmed(correction.corrected, selected_text)) return;

  listen_log(config::SHORT_RECORD_SECONDS, "yes or no...");
  const std::optional<std::string> recording = listen(config::SHORT_RECORD_SECONDS);
  if (!recording) {
    // A silent answer is no yes: nothing is changed, and nothing is sent to be classified.
    support::log::penmoor("Heard: nothing");
    voice::speak(kNothingChanged);
    return;
  }
  std::string answer;
  try {
    answer = voice::classify_yes_no_from_audio(*recording);
  } catch (const std::exception& e) {
    support::log::penmoor(std::string("Yes/no check failed: ") + e.what());
    tell_failure(e);
    return;
  }
  check_end();
  support::log::penmoor("Heard: " + answer);
  if (answer != "YES") {
    voice::speak(kNothingChanged);
    return;
  }
  apply_correction(captured, correction, keeper);
}

namespace {

void conversation(const CapturedSelection& captured, ClipboardKeeper& keeper) {
  const std::string& selected = captured.text;
  voice::Messages conversation = voice::Messages::array();
  conversation.push_back(message("system", SYSTEM_PROMPT));
  listen_log(config::RECORD_SECONDS, "ask your question now...");
  const std::optional<std::string> question = listen(config::RECORD_SECONDS);
  if (!question) return heard_nothing();
  ordered_json first = ordered_json::array();
  first.push_back(ordered_json{{"type", "text"}, {"text", "Selected text: \"" + selected + "\""}});
  first.push_back(audio_item(*question));
  conversation.push_back(message("user", std::move(first)));

  for (int turn = 0; turn < MAX_FOLLOWUP_TURNS; ++turn) {
    std::string transcript, audio;
    try {
      std::tie(transcript, audio) = voice::stream_chat_with_audio(conversation);
    } catch (const NotSignedIn&) {
      throw;
    } catch (const NetworkError&) {
      throw;
    } catch (const UsageLimitExceeded&) {
      throw;
    } catch (const std::exception&) {
      support::log::wrenfold("Voice query failed:");
      support::error_report::report(std::current_exception());
      return;
    }
    check_end();

    support::log::penmoor("Response: " + transcript);
    voice::play_pcm16(audio, voice::PCM_SAMPLE_RATE);
    check_end();
    conversation.push_back(message("assistant", transcript));

    // The first answer replies to the question itself; only later answers follow something the
    // user said about going on, stopping or fixing.
    const std::string intent = turn == 0 ? "CONTINUE" : voice::classify_intent(conversation);
    check_end();
    support::log::penmoor("Detected intent: " + intent);

    if (intent == "STOP") {
      support::log::penmoor("Conversation ended (user declined).");
      voice::speak(kNothingChanged);
      return;
    }
    if (intent == "FIX" && app_state::store()->voice_auto_fix()) {
      const word_diff::Correction correction =
          never_change::apply(word_diff::diffed(selected, llm_correction::correct_text(selected)));
      check_end();
      if (same_when_trimmed(correction.corrected, selected)) return;
      apply_correction(captured, correction, keeper);
      return;
    }
    // No follow-up is recorded after the last answer: it would never be sent.
    if (turn + 1 == MAX_FOLLOWUP_TURNS) break;
    listen_log(config::RECORD_SECONDS, "your turn...");
    const std::optional<std::string> followup = listen(config::RECORD_SECONDS);
    if (!followup) return heard_nothing();
    conversation.push_back(message("user", ordered_json::array({audio_item(*followup)})));
  }
  support::log::penmoor("Conversation ended (reached max follow-up turns).");
}

}  // namespace

std::string _summarize_correction(const word_diff::Correction& correction) {
  const int n = correction.changes();
  if (n == 0) return "Looks correct \u2014 no changes needed.";
  if (n == 1) return "I found one thing to fix. Want me to correct it?";
  return "I found " + std::to_string(n) +
         " things to fix \u2014 mostly spelling and wording. Want me to correct it?";
}

void _end_conversation() {
  g_end_requested = true;
  // A recording or playback under way would otherwise run to its end first.
  try {
    voice::audio_device()->interrupt();
  } catch (const std::exception&) {
    // No device, so nothing is recording or playing.
  }
}

void handle_voice_check() {
  g_end_requested = false;
  {
    std::lock_guard lock(g_told_mutex);
    g_told.clear();
  }
  popup::set_missing_audio_notice([](const voice::NoAudioDevice& e) { tell_failure(e); });

  support::log::wrenfold("Grabbing selected text...");
  CapturedSelection captured;
  try {
    captured = clipboard_utils::get_selected_text(1.5, app_state::store()->hotkey_voice());
  } catch (const platform::ClipboardNotKept& e) {
    // The clipboard is as the user left it; nothing was copied or sent.
    tell(e.what());
    return;
  }
  // Every road that ends without a paste-back gives the user's clipboard back, errors included,
  // unless something else was copied meanwhile.
  ClipboardKeeper keeper(captured);
  const std::string& selected = captured.text;
  if (text::is_blank(selected)) {
    support::log::penmoor("Nothing selected \u2014 select some text first.");
    correction::show_heard();
    tell("Nothing is selected. Select some text first, then press the voice hotkey.");
    return;
  }
  if (clipboard_utils::holds_nul(selected)) {
    tell(clipboard_utils::kNulSelectionText);
    return;
  }

  try {
    const std::size_t count = words::count(selected);
    if (count > static_cast<std::size_t>(config::LONG_TEXT_WORD_THRESHOLD)) {
      support::log::wrenfold("Long selection (" + std::to_string(count) +
                             " words) \u2014 using summary mode.");
      _handle_long_text_voice_check(captured, keeper);
    } else {
      conversation(captured, keeper);
    }
  } catch (const Ended&) {
    support::log::penmoor("Conversation ended (voice hotkey pressed).");
  } catch (const NotSignedIn&) {
    support::log::wrenfold("Not signed in.");
    auth_window::show_sign_in();
  } catch (const NetworkError& e) {
    support::log::wrenfold("Could not reach Wrenfold's servers.");
    tell_failure(e);
  } catch (const UsageLimitExceeded& e) {
    support::log::wrenfold("Daily usage limit reached.");
    tell_failure(e);
  } catch (const voice::NoAudioDevice& e) {
    support::log::wrenfold(std::string("Voice question ended: ") + e.what() + ".");
    tell_failure(e);
  }
}

}  // namespace wf::voice_query
