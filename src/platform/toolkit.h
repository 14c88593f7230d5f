// SPDX-License-Identifier: GPL-3.0-or-later
// The web-view window toolkit: card windows built from an HTML string, a page-to-native bridge,
// and the GUI loop. Linux: the app's toolkit keeps its card windows in the card-window process
// (platform/linux/card_app_side.h), whose toolkit is GTK 3 and WebKit2GTK (platform/linux/gtk_toolkit.h);
// Windows: Win32 and WebView2 (platform/win32/webview2_toolkit.h).
//
// Threads: the GUI loop owns the main thread. Window operations may be called from any thread (the
// system calls them from its dispatcher thread); the implementation runs each one on the GUI thread
// and returns when it is done. Bridge handlers and closed handlers never run on the GUI thread.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wf::platform {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Screen {
  int width = 0;
  int height = 0;
};

struct WindowSpec {
  std::string title;
  std::string html;  // a complete HTML document; empty for a window without a page
  int width = 0;
  int height = 0;
  std::optional<Point> position;  // absent: the toolkit places the window
  bool frameless = false;
  bool on_top = false;
  bool transparent = false;
  bool fixed_size = false;  // not resizable
};

// A bridge method: takes the JSON array of the page's arguments and gives the JSON result (null for
// none), which resolves the page's promise. Throwing rejects the promise with the error's message.
// Runs on a worker thread; several calls may run at once.
using BridgeMethod = std::function<nlohmann::json(const nlohmann::json& args)>;
using Bridge = std::map<std::string, BridgeMethod>;

class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void move(Point position) = 0;
  virtual Point position() = 0;
  // Destroys the window; its closed handlers run. Throws WindowError when it is already gone.
  virtual void destroy() = 0;
  // Runs a script in the page. Throws WindowError when the window is gone.
  virtual void run_script(const std::string& script) = 0;
  // Subscribes to the closed event (destroyed by destroy() or by any other means). Handlers run
  // once, on a thread that is not the GUI thread; one subscribed after the window has closed runs
  // at once.
  virtual void on_closed(std::function<void()> handler) = 0;
  // True once the window has closed because the toolkit lost it (the process or web view that
  // showed it ended), rather than by a user's or the program's doing. Set before its closed
  // handlers run.
  virtual bool lost() const { return false; }
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // Creates and shows a window (the caller hides it when it must not show). The page reaches the
  // bridge's methods by name. A window without a page (empty html) is created hidden.
  virtual std::shared_ptr<Window> create_window(const WindowSpec& desc, Bridge bridge) = 0;
  // Gets ready for a window with a page that is likely to follow soon (starts what pages need, so
  // the window opens faster); `sample_page` is a page like the one expected (may be empty). Returns
  // at once. Doing nothing is a valid implementation.
  virtual void prepare(const std::string& sample_page = {}) { (void)sample_page; }
  // Whether windows with a page can be made now. When they cannot, the toolkit has told the user
  // why, every time it is asked (the cause may be gone by the next time), and the caller leaves out
  // whatever would lead to such a window. Call on any thread but the GUI thread: the answer may
  // wait until the user has read the message. The default says yes.
  virtual bool can_show_pages() { return true; }
  // The windows that are open now, oldest first.
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // The screens, the primary first. Throws WindowError when they cannot be read.
  virtual std::vector<Screen> screens() = 0;
  // Runs the GUI loop on the calling (main) thread. Once the loop is live, `background` starts on a
  // thread of its own. Returns when the last window has been destroyed.
  virtual void run(std::function<void()> background) = 0;
};

}  // namespace wf::platform
