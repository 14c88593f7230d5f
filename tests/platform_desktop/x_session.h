// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the desktop tests: the GTK thread of the test process, commands of the X session
// (xdotool, xclip, dunstctl), waiting for a condition, and a small GTK text window as a target.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace wf::test::desktop {

// True when a display is there; the tests skip otherwise.
bool have_display();
// Starts the GTK main loop on a thread of its own (once).
void start_gtk_thread();

// Runs a shell command line (test-fixed text only) and gives its standard output; `status`, when
// given, receives the exit status.
std::string sh(const std::string& command, int* status = nullptr);

// Polls the condition every 20 ms until it holds or the time passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(5));

// A top-level GTK window holding one text entry, focused through the window manager.
class TextWindow {
 public:
  explicit TextWindow(const std::string& title);
  ~TextWindow();
  TextWindow(const TextWindow&) = delete;
  TextWindow& operator=(const TextWindow&) = delete;
  std::string text();
  void set_text(const std::string& text);
  // Activates the window and waits until it has the keyboard focus.
  bool focus();
  unsigned long xid();

 private:
  void* window_ = nullptr;
  void* entry_ = nullptr;
};

// The end-to-end tests' target application: a top-level window with a multi-line text view whose
// content and selection the test sets and reads back.
class TextViewWindow {
 public:
  explicit TextViewWindow(const std::string& title);
  ~TextViewWindow();
  TextViewWindow(const TextViewWindow&) = delete;
  TextViewWindow& operator=(const TextViewWindow&) = delete;
  std::string text();
  void set_text(const std::string& text);
  // Selects the characters [start, end) (counted in characters, not bytes).
  void select(int start, int end);
  std::string selected_text();
  bool focus();
  // Whether the window and its text view have the keyboard focus now (without asking for it).
  bool has_focus();
  unsigned long xid();

 private:
  void* window_ = nullptr;
  void* view_ = nullptr;
};

}  // namespace wf::test::desktop
