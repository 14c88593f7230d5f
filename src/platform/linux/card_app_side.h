// SPDX-License-Identifier: GPL-3.0-or-later
// The app's web-view toolkit on Linux. Card windows (windows with a page) live in a separate process,
// the card-window process (`wrenfold-cards`, the WebKit toolkit of gtk_toolkit.h), started when the
// first one is needed or on prepare(), and told to end LINGER after the last one closed (or after an
// unused prepare()). So the idle app never maps the web engine, and lets all of it go again after a
// card window. Windows without a page (the keep-alive window) are plain GTK windows of this process,
// whose GTK loop runs on the main thread.
//
// Bridge methods and closed handlers run on this process's worker threads; window operations wait
// for the card-window process to have carried them out (a destroyed card window has handed the focus
// back when destroy() returns). When that process ends unexpectedly, its windows count as closed.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/toolkit.h"

namespace wf::platform::linux_os {

class CardProcessToolkit : public Toolkit {
 public:
  static constexpr std::chrono::milliseconds LINGER{20000};

  // Call on the main thread. Initialises GTK; throws WindowError when no display can be opened.
  explicit CardProcessToolkit(std::filesystem::path host_program, std::chrono::milliseconds linger = LINGER);
  ~CardProcessToolkit() override;
  CardProcessToolkit(const CardProcessToolkit&) = delete;
  CardProcessToolkit& operator=(const CardProcessToolkit&) = delete;

  std::shared_ptr<Window> create_window(const WindowSpec& desc, Bridge bridge) override;
  // No when the card-window program is missing or cannot be run; the user is then told through the
  // hook given to set_tell_user (a message box in the app), each time.
  bool can_show_pages() override;
  void set_tell_user(std::function<void(const std::string& message)> tell);
  // Starts the card-window process (when none runs) and lays out `sample_page` in it ahead.
  void prepare(const std::string& sample_page) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::vector<Screen> screens() override;
  void run(std::function<void()> background) override;

  // For tests and benchmarks: called on a worker thread with the window's title each time a window
  // with a page is mapped on screen; and the process id of the card-window process (0: none runs).
  void set_shown_observer(std::function<void(const std::string& title)> observer);
  int card_process_pid() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The card-window executable: `wrenfold-cards` beside the running executable, else in
// ../libexec/wrenfold/ from it (an installed build).
std::filesystem::path card_process_program();

// The argument the card-window process is started with; the connection is its descriptor 3.
inline constexpr const char* CARD_PROCESS_ARGUMENT = "--serve-card-windows";
inline constexpr int CARD_PROCESS_FD = 3;

}  // namespace wf::platform::linux_os
