// SPDX-License-Identifier: GPL-3.0-or-later
// The web-view window toolkit on Windows: WebView2 (the system's Edge-based browser control) on
// one GUI thread with a message loop. Every WebView2 object belongs to that thread, so every window
// operation called on another thread is handed to it and returns when it is done; on the GUI
// thread itself operations run directly (so the keep-alive window can be made before run()).
//
// The web view environment is made when the first window with a page is made: through Microsoft's
// WebView2Loader.dll when one sits in the loader folder (beside the executable), otherwise through
// the installed WebView2 Runtime's own client library (webview2_runtime.h), so the program needs no
// loader of its own. Without either, or when the runtime does not start, the window is a
// WebViewUnavailable error whose message tells the user what to install, and the user is told
// (by default a message box with a button that opens the download page) every time a window is
// asked for; nothing is remembered, so a runtime installed meanwhile serves the next window.
// Windows without a page (the keep-alive window) are plain hidden Win32 windows and need neither.
//
// Card windows: frameless (WS_POPUP), always on top, fixed-size, and transparent (a transparent
// default background over a window whose client area the compositor leaves see-through). A window
// with a page is shown once its page has loaded, takes the keyboard focus, and hands it back to the
// window that was active before when it is destroyed while focused. Sizes and positions are in
// pixels at 96 DPI and are scaled by the system DPI, so the pages' drag deltas and the window
// positions stay in one unit.
//
// Pages reach the bridge as `window.wrenfold` (the portable protocol of support/bridge.h, carried
// as strings over chrome.webview.postMessage and PostWebMessageAsString). Bridge methods and closed
// handlers run on worker threads, never on the GUI thread.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/toolkit.h"

namespace wf::platform::win32 {

// The web view cannot start: no runtime (nor Microsoft's loader), or a runtime that fails.
class WebViewUnavailable : public WindowError {
 public:
  using WindowError::WindowError;
};

// Tells the user why no card window opens; gets the WindowError's message.
using TellUser = std::function<void(const std::string& message)>;
// The default: a warning box whose Yes button opens the runtime's download page.
void tell_with_message_box(const std::string& message);
inline constexpr char kRuntimeDownloadUrl[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

class WebView2Toolkit : public Toolkit {
 public:
  // Call on the main thread, which becomes the GUI thread. `loader_folder` may hold Microsoft's
  // WebView2Loader.dll (default: the executable's folder); `profile_folder` holds the web view's
  // own data (default: %LOCALAPPDATA%\Wrenfold\WebView2); `runtime_folder` names a fixed-version
  // runtime (default: the variable WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, else the installed runtime).
  // `tell_user` (empty: nobody) is called each time the web view cannot start for a window or
  // can_show_pages says no: on the calling thread, which it may hold until the user has read it,
  // or on a thread of its own when that is the GUI thread. Nothing else would tell the user why no
  // window opens (a sign-in window that cannot open ends the program as a cancelled sign-in does).
  explicit WebView2Toolkit(std::wstring loader_folder = {}, std::wstring profile_folder = {},
                           TellUser tell_user = tell_with_message_box, std::wstring runtime_folder = {});
  ~WebView2Toolkit() override;
  WebView2Toolkit(const WebView2Toolkit&) = delete;
  WebView2Toolkit& operator=(const WebView2Toolkit&) = delete;

  std::shared_ptr<Window> create_window(const WindowSpec& desc, Bridge bridge) override;
  void prepare(const std::string& sample_page) override;
  // Yes when the environment is made or a loader or runtime is found; otherwise tells the user.
  bool can_show_pages() override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::vector<Screen> screens() override;
  void run(std::function<void()> background) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The messages of the start-up failures, for the tests: no runtime at all, and a runtime (or
// loader) that fails with an HRESULT.
std::string no_runtime_message();
std::string missing_runtime_message(long hresult);

}  // namespace wf::platform::win32
