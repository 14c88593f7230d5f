// SPDX-License-Identifier: GPL-3.0-or-later
// The confirmation popup: the word diff of a correction, each change of which the user may take or
// refuse, "Use this (Enter)" and "Keep original (Esc)".
#pragma once
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "correction/word_diff.h"
#include "platform/audio_device.h"

namespace wf::popup {

// The popup could not be shown, or was lost before the user answered (its window could not be
// made, or the process that showed it ended): the user decided nothing.
class PopupFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens a popup and blocks until the user decides: the text to paste (the corrected text with the
// changes the user refused put back as they were), or nothing when the user kept the original.
// Throws PopupFailed when there was no popup to decide in. Never call on the dispatcher thread.
std::optional<std::string> choose_correction(const word_diff::Correction& correction);
// The same, telling only whether the user took the correction.
bool show_confirmation(const std::string& original, const std::string& corrected);
// Gets the toolkit ready for a popup that is likely to follow (a correction request in flight), so
// that it opens sooner; returns at once.
void prepare();
// What "Hear it" does with the text: the voice's speech, set by the start-up sequence (nothing is
// said until it is set). It may throw voice::NoAudioDevice, which the popup shows.
void set_speech(std::function<void(const std::string& text)> speak);
// Tells the user that "Hear it" found no speaker; the commands set it (a notification).
void set_missing_audio_notice(std::function<void(const voice::NoAudioDevice&)> notice);
std::string _render_html(const word_diff::Correction& correction);
std::string _render_html(const std::string& original, const std::string& corrected);
// The diff area's markup: the word diff with each change in an element of class "change" that holds
// its removed and added words and the change's number in data-change.
std::string _render_choice_html(const word_diff::Correction& correction);
std::string _render_choice_html(const std::string& original, const std::string& corrected);

}  // namespace wf::popup
