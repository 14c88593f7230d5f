// SPDX-License-Identifier: GPL-3.0-or-later
// The web-view window toolkit on GTK 3 and WebKit2GTK 4.1.
//
// Every GTK and WebKit object lives on the main thread, which runs the GTK loop. Window operations
// called on another thread are handed to the main thread and return when they are done; on the main
// thread itself they run directly (so the keep-alive window can be made before run()).
//
// Pages reach the bridge as `window.wrenfold`: `wrenfold.some_method(a, b)` gives a promise of the
// method's JSON result; a method that throws rejects it. Methods run on worker threads.
//
// Cost: no web context exists until the first window with a page (or prepare()). Windows with a page
// share one web process through a hidden page kept alongside them; it is let go (and with it the
// web process) SPARE_LINGER after the last such window closed or after an unused prepare().
// A window with a page is mapped once its page has loaded, so it never shows an empty frame.
//
// Focus: a shown card window takes the keyboard focus; when it is destroyed while it holds the
// focus, the focus goes back to the window that was active when the card window was shown.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/window_probe.h"
#include "platform/toolkit.h"

namespace wf::platform::linux_os {

inline constexpr std::chrono::seconds SPARE_LINGER{20};

class GtkToolkit : public Toolkit {
 public:
  // Call on the main thread. Initialises GTK; throws WindowError when no display can be opened.
  GtkToolkit();
  ~GtkToolkit() override;
  GtkToolkit(const GtkToolkit&) = delete;
  GtkToolkit& operator=(const GtkToolkit&) = delete;

  std::shared_ptr<Window> create_window(const WindowSpec& desc, Bridge bridge) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::vector<Screen> screens() override;
  void run(std::function<void()> background) override;
  void prepare(const std::string& sample_page) override;

  // For tests and benchmarks: called on a worker thread with the window's title each time a window
  // with a page is mapped on screen.
  void set_shown_observer(std::function<void(const std::string& title)> observer);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wf::platform::linux_os
