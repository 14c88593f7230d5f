// The confirmation popup: the word diff of a correction, "Use this (Enter)" and "Keep original (Esc)".
#pragma once
#include <string>

namespace wf::popup {

// Opens a popup and blocks until the user decides; true when the correction was accepted.
// Never call on the dispatcher thread.
bool show_confirmation(const std::string& original, const std::string& corrected);
std::string _render_html(const std::string& original, const std::string& corrected);

}  // namespace wf::popup
