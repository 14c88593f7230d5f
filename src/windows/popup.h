// The confirmation popup: the word diff of a correction, "Use this (Enter)" and "Keep original (Esc)".
#pragma once
#include <functional>
#include <string>

#include "voice/audio_device.h"

namespace wf::popup {

// Opens a popup and blocks until the user decides; true when the correction was accepted.
// Never call on the dispatcher thread.
bool show_confirmation(const std::string& original, const std::string& corrected);
// Gets the toolkit ready for a popup that is likely to follow (a correction request in flight), so
// that it opens sooner; returns at once.
void prepare();
// Tells the user that "Hear it" found no speaker; the commands set it (a notification).
void set_missing_audio_notice(std::function<void(const voice::NoAudioDevice&)> notice);
std::string _render_html(const std::string& original, const std::string& corrected);

}  // namespace wf::popup
