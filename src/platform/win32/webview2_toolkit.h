// The web-view window toolkit on Windows: WebView2 (the system's Edge-based browser control) on
// one GUI thread with a message loop. Every WebView2 object belongs to that thread, so every window
// operation called on another thread is handed to it and returns when it is done; on the GUI
// thread itself operations run directly (so the keep-alive window can be made before run()).
//
// WebView2Loader.dll is loaded at run time from beside the executable when the first window with a
// page is made; a missing loader or a missing WebView2 Runtime is a WindowError whose message
// tells the user what to install. Windows without a page (the keep-alive window) are plain hidden
// Win32 windows and need neither.
//
// Card windows: frameless (WS_POPUP), always on top, fixed-size, and transparent (a transparent
// default background over a window whose client area the compositor leaves see-through). A window
// with a page is shown once its page has loaded, takes the keyboard focus, and hands it back to the
// window that was active before when it is destroyed while focused. Sizes and positions are in
// pixels at 96 DPI and are scaled by the system DPI, so the pages' drag deltas and the window
// positions stay in one unit.
//
// Pages reach the bridge as `window.wrenfold` (the portable protocol of platform/bridge.h, carried
// as strings over chrome.webview.postMessage and PostWebMessageAsString). Bridge methods and closed
// handlers run on worker threads, never on the GUI thread.
#pragma once
#include <memory>
#include <string>

#include "platform/toolkit.h"

namespace wf::platform::win32 {

class WebView2Toolkit : public Toolkit {
 public:
  // Call on the main thread, which becomes the GUI thread. `loader_folder` holds
  // WebView2Loader.dll (default: the executable's folder); `profile_folder` holds the web view's
  // own data (default: %LOCALAPPDATA%\Wrenfold\WebView2). With `tell_user`, the first failure to
  // start the web view is also shown in a message box before the WindowError reaches the caller:
  // nothing else would tell the user why no window opens (a sign-in window that cannot open ends
  // the program as a cancelled sign-in does).
  explicit WebView2Toolkit(std::wstring loader_folder = {}, std::wstring profile_folder = {},
                           bool tell_user = true);
  ~WebView2Toolkit() override;
  WebView2Toolkit(const WebView2Toolkit&) = delete;
  WebView2Toolkit& operator=(const WebView2Toolkit&) = delete;

  std::shared_ptr<Window> create_window(const WindowSpec& desc, Bridge bridge) override;
  void prepare(const std::string& sample_page) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::vector<Screen> screens() override;
  void run(std::function<void()> background) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The messages of the two start-up failures, for the tests.
std::string missing_loader_message(const std::wstring& loader_path);
std::string missing_runtime_message(long hresult);

}  // namespace wf::platform::win32
