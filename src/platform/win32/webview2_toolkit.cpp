// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/webview2_toolkit.h"

#include <windows.h>
// after windows.h
#include <dwmapi.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/win32/webview2_api.h"
#include "platform/win32/webview2_runtime.h"
#include "platform/win32/win32_desktop.h"
#include "platform/win32/win32_window_focus.h"
#include "platform/win32_os/win32_text.h"
#include "support/bridge.h"
#include "support/log.h"
#include "support/worker_pool.h"

namespace wf::platform::win32 {
namespace {

// Shows HTML pages in native windows through WebView2 and lets other threads drive them. The
// thread that constructs the toolkit owns the windows and the COM objects; work from elsewhere
// reaches it through a message-only window, with on_gui waiting for the result and post_gui not. A
// page window goes through environment, controller, bridge script and navigation, each stage
// started from the completion of the one before. Bridge calls and closed handlers leave for a
// worker pool, and replies return by post_gui. The loop in run needs an open window to start and
// ends when the last one closes.
constexpr UINT kRunMessage = WM_APP + 0x2B0;
// Like kRunMessage, this carries a heap-allocated Fn in lParam. A successful post hands its
// ownership to hub_proc; after a failed one the sender still has to free it.
constexpr UINT kStartBackground = WM_APP + 0x2B1;
constexpr UINT_PTR kShowFallbackTimer = 1;
constexpr UINT kShowFallbackMs = 3000;  // a page that never finishes loading still shows
constexpr wchar_t kCardClass[] = L"WrenfoldCardWindow";
constexpr wchar_t kHubClass[] = L"WrenfoldToolkitHub";

using Fn = std::function<void()>;

// The bridge's page script, carried over WebView2's web messages: calls go out as strings with
// chrome.webview.postMessage, answers come back with PostWebMessageAsString.
std::string page_bridge_script() {
  // The script argument is an expression that registers the reply listener and evaluates to the
  // function that sends text. window.__wrenfoldReply is looked up when a message arrives, so it
  // need not exist yet when the listener is added.
  return support::bridge::page_script(R"JS(((view) => {
    view.addEventListener("message", (event) => window.__wrenfoldReply(event.data));
    return (text) => view.postMessage(text);
  })(window.chrome.webview))JS");
}

// One small COM object for each kind of callback WebView2 takes.
template <typename Interface, typename... Args>
class Callback final : public Interface {
 public:
  Callback(const GUID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  // Answers to IUnknown and to the one interface id given at construction, so that id must belong
  // to Interface. COM expects a successful query to hand out a counted reference, and a failed one
  // to leave a null pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;  // COM's own lifetime rule: the last Release frees the object
    return left;
  }
  // Pointer arguments are borrowed for the length of the call. A handler that keeps one must call
  // AddRef on it, as on_controller does with the controller.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  GUID iid_;
  std::function<HRESULT(Args...)> fn_;
  // Starts at one for the creator's own reference, which ~CallbackRef gives back.
  std::atomic<ULONG> refs_{1};
};

// Makes a callback object; the caller passes it to WebView2 and then lets go of its own reference.
template <typename Interface, typename... Args>
struct CallbackRef {
  Interface* p;
  CallbackRef(const GUID& iid, std::function<HRESULT(Args...)> fn)
      : p(std::make_unique<Callback<Interface, Args...>>(iid, std::move(fn)).release()) {}
  // With one reference held by WebView2 the count falls from 2 to 1 here and the callback lives on
  // until WebView2 releases it. If the call that was to take it failed without keeping a
  // reference, the callback is freed now.
  ~CallbackRef() { p->Release(); }
  CallbackRef(const CallbackRef&) = delete;
  CallbackRef& operator=(const CallbackRef&) = delete;
};

// Owns one COM reference and does not add one itself. Pointers that a getter returned already
// counted go straight into reset; pointers borrowed from a callback need an AddRef first, or the
// reference would be released twice.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  void reset(T* v = nullptr) {
    if (p) p->Release();
    p = v;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring exe_folder() {
  wchar_t path[MAX_PATH * 2] = {0};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  std::wstring p(path, n);
  const auto slash = p.find_last_of(L"\\/");
  // A path without a separator, including the empty one left when the module name cannot be read,
  // becomes the current directory.
  return slash == std::wstring::npos ? L"." : p.substr(0, slash);
}

std::wstring default_profile_folder() {
  PWSTR local = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)) && local)
    out = std::wstring(local) + L"\\Wrenfold\\WebView2";
  // SHGetKnownFolderPath asks for the buffer to be freed whether or not it succeeded. On failure
  // the result stays empty, and ensure_environment then passes a null profile folder.
  if (local) CoTaskMemFree(local);
  return out;
}

double system_scale() {
  using GetDpiForSystemFn = UINT(WINAPI*)();
  // Looked up at run time because older Windows versions do not export GetDpiForSystem; a direct
  // import would stop the program from starting there. The screen's device context supplies the
  // DPI instead. 96 DPI is scale 1.0, so 144 gives 1.5.
  static const auto fn = reinterpret_cast<GetDpiForSystemFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
  UINT dpi = fn ? fn() : 0;
  if (dpi == 0) {
    HDC dc = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSX));
    ReleaseDC(nullptr, dc);
  }
  return dpi ? dpi / 96.0 : 1.0;
}

int scaled(int v, double scale) {
  // The cast drops the fraction towards zero, so half a unit is added in the direction of the
  // sign. At scale 1.5, 5 becomes 7.5 and then 8, and -5 becomes -8.
  return static_cast<int>(v * scale + (v >= 0 ? 0.5 : -0.5));
}

}  // namespace

std::string no_runtime_message() {
  return std::string("Wrenfold needs Microsoft Edge WebView2 Runtime to show its windows. Install it from ") +
         kRuntimeDownloadUrl + " and try again.";
}

std::string missing_runtime_message(long hresult) {
  char code[16];
  // The cast shows the HRESULT in its usual hexadecimal form: E_FAIL, a negative long, prints as
  // 0x80004005. That takes ten characters and a null of the sixteen.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hresult));
  return std::string(
             "The card windows cannot open: the Microsoft Edge WebView2 Runtime is not installed or "
             "does not start (") +
         code +
         "). Install it from https://developer.microsoft.com/microsoft-edge/webview2/ and start Wrenfold "
         "again.";
}

// Blocks the calling thread until the user answers, which is why tell moves its hook off the GUI
// thread. If the browser cannot be opened, that is logged and not passed on.
void tell_with_message_box(const std::string& message) {
  const std::wstring text = widen(message + "\n\nOpen the download page now?");
  if (MessageBoxW(nullptr, text.c_str(), L"Wrenfold", MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND) != IDYES)
    return;
  try {
    Win32Desktop().open_url(kRuntimeDownloadUrl);
  } catch (const BrowserError& e) {
    support::log::error_text(std::string("Could not open the download page: ") + e.what() + "\n");
  }
}

class CardWindow;

// Cards hold this by shared_ptr, so it can outlive the WebView2Toolkit that made it. The
// environment callback holds it weakly and does nothing once it is gone.
struct WebView2Toolkit::Impl : std::enable_shared_from_this<Impl> {
  DWORD gui_thread = GetCurrentThreadId();
  HWND hub = nullptr;
  std::wstring loader_folder;
  std::wstring profile_folder;
  std::wstring runtime_folder;  // a fixed-version runtime; empty: as find_runtime looks
  // Read once, at construction. Sizes and positions in the Window interface are in units of 96 DPI
  // and are converted with this one value, in both directions, so that move and position agree.
  double scale = system_scale();
  // Bridge calls and closed events run here, never on the GUI thread.
  std::shared_ptr<support::WorkerPool> workers = std::make_shared<support::WorkerPool>();

  // Guards `open` and `running`, which other threads read through windows() or which change as
  // windows come and go. `env` and `waiting_for_env` have no lock because they are used on the GUI
  // thread alone.
  std::mutex mutex;
  std::vector<std::shared_ptr<CardWindow>> open;  // oldest first
  bool running = false;

  // The web view environment, made once for all windows with a page. A failure is not kept: the
  // next window tries again. Written on the GUI thread only.
  enum class Env { None, Creating, Ready };
  // Atomic because can_show_pages may read it from another thread while the GUI thread changes it.
  std::atomic<Env> env_state{Env::None};
  ComPtr<wv2::ICoreWebView2Environment> env;
  // Weak, so that a window closed while the environment is still being made is not kept alive by
  // its place in this list.
  std::vector<std::weak_ptr<CardWindow>> waiting_for_env;
  TellUser tell_user;

  // Where the environment comes from: Microsoft's loader beside the executable first, else the
  // runtime's own client library. Only reads files and the registry: callable on any thread.
  struct Source {
    std::wstring library;
    bool microsoft_loader = false;
    RuntimeKind kind = RuntimeKind::installed;
  };
  std::optional<Source> locate() const {
    Source loader{loader_folder + L"\\WebView2Loader.dll", true};
    if (is_file(loader.library)) return loader;
    if (auto runtime = find_runtime(runtime_folder)) return Source{runtime->library, false, runtime->kind};
    return std::nullopt;
  }

  // Tells the user why no window opens: on the calling thread, or, on the GUI thread (which must
  // keep serving), on a thread of its own.
  void tell(const std::string& message) {
    if (!tell_user) return;
    // The thread is detached and may outlive this object, so it gets copies of the hook and the
    // message, not `this`.
    if (on_gui_thread())
      std::thread([hook = tell_user, message] { hook(message); }).detach();
    else
      tell_user(message);
  }

  bool on_gui_thread() const { return GetCurrentThreadId() == gui_thread; }

  // Runs fn on the GUI thread and returns once it has finished; what fn throws is rethrown to the
  // caller by the future. A call from the GUI thread runs at once, since waiting for its own queue
  // would never end. Do not call it while holding `mutex`: fn may need that lock on the other
  // thread.
  void on_gui(const Fn& fn) {
    if (on_gui_thread()) {
      fn();
      return;
    }
    // Capturing by reference works because this frame stays in place until done.get() returns,
    // after the task has run.
    std::packaged_task<void()> task([&fn] { fn(); });
    auto done = task.get_future();
    auto owned = std::make_unique<Fn>([&task] { task(); });
    if (!PostMessageW(hub, kRunMessage, 0, reinterpret_cast<LPARAM>(owned.get())))
      throw WindowError("The window thread has stopped.");
    owned.release();  // the hub owns it now
    done.get();
  }

  // Queues fn and returns without waiting. If the post fails, fn is destroyed unrun on the calling
  // thread.
  void post_gui(Fn fn) {
    auto owned = std::make_unique<Fn>(std::move(fn));
    if (PostMessageW(hub, kRunMessage, 0, reinterpret_cast<LPARAM>(owned.get()))) owned.release();
  }

  static LRESULT CALLBACK hub_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kRunMessage) {
      std::unique_ptr<Fn> fn(reinterpret_cast<Fn*>(lp));
      try {
        (*fn)();
      } catch (const std::exception& e) {
        // Exceptions from post_gui work end here, as no caller is waiting for them and they must
        // not unwind through the system's message dispatch. Those from on_gui are already stored
        // in its packaged_task.
        support::log::error_text(std::string("Window task failed: ") + e.what() + "\n");
      }
      return 0;
    }
    if (msg == kStartBackground) {
      std::unique_ptr<Fn> fn(reinterpret_cast<Fn*>(lp));
      // Started from the message handler, so the background work begins once the loop is being
      // served and its on_gui calls find a thread that answers.
      std::thread(std::move(*fn)).detach();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void ensure_environment();
  // The browser process is gone: the next window makes a new environment (GUI thread).
  void forget_environment() {
    env.reset();
    env_state = Env::None;
  }
  void window_closed(CardWindow* w);
};

class CardWindow : public Window, public std::enable_shared_from_this<CardWindow> {
 public:
  // The native window holds a plain pointer to this object, and the toolkit's `open` list holds
  // the reference that keeps it alive until on_destroy. The bridge is shared so that a call still
  // running on a worker can outlast the window.
  CardWindow(std::shared_ptr<WebView2Toolkit::Impl> tk, WindowSpec desc, Bridge bridge)
      : tk_(std::move(tk)),
        desc_(std::move(desc)),
        bridge_(std::make_shared<const Bridge>(std::move(bridge))) {}

  // On the GUI thread.
  void create() {
    const double s = tk_->scale;
    DWORD style = desc_.frameless ? WS_POPUP : WS_OVERLAPPEDWINDOW;
    if (desc_.fixed_size) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    DWORD ex = desc_.on_top ? WS_EX_TOPMOST : 0;
    if (desc_.html.empty()) ex |= WS_EX_TOOLWINDOW;
    // Width and height describe the client area, where the page goes, and are at least one unit.
    // At scale 1.5 a width of 400 becomes 600 pixels, and AdjustWindowRectEx then adds the border
    // and title around it.
    const int w = scaled(std::max(desc_.width, 1), s), h = scaled(std::max(desc_.height, 1), s);
    RECT frame{0, 0, w, h};
    AdjustWindowRectEx(&frame, style, FALSE, ex);
    int x, y;
    if (desc_.position) {
      x = scaled(desc_.position->x, s);
      y = scaled(desc_.position->y, s);
    } else {
      RECT work{};
      // The work area leaves out the taskbar. The outer size is centred in it: in a work area 1920
      // wide starting at 0, a frame 600 wide lands at x = 660.
      SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
      x = work.left + (work.right - work.left - (frame.right - frame.left)) / 2;
      y = work.top + (work.bottom - work.top - (frame.bottom - frame.top)) / 2;
    }
    // `this` travels as the creation parameter, from which proc stores it at WM_NCCREATE. Messages
    // sent during this call arrive while hwnd_ is still null, so proc works with its own hwnd
    // argument.
    hwnd_ = CreateWindowExW(ex, kCardClass, widen(desc_.title).c_str(), style, x, y, frame.right - frame.left,
                            frame.bottom - frame.top, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd_) throw WindowError("Cannot create the window: " + error_text(GetLastError()));
    if (desc_.transparent) {
      // The compositor leaves the client area see-through wherever the page draws nothing.
      MARGINS all{-1, -1, -1, -1};
      DwmExtendFrameIntoClientArea(hwnd_, &all);
    }
    if (desc_.html.empty()) return;  // a window without a page stays hidden
    want_visible_ = true;
    SetTimer(hwnd_, kShowFallbackTimer, kShowFallbackMs, nullptr);
    // Comes last because it can throw: hwnd_ is set by now, so create_window can destroy the
    // half-made window.
    tk_->ensure_environment();
  }

  // On the GUI thread, once the environment is ready.
  void attach(wv2::ICoreWebView2Environment* env) {
    // The window may have been closed while it waited for the environment.
    if (!hwnd_) return;
    std::weak_ptr<CardWindow> weak = weak_from_this();
    CallbackRef<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                wv2::ICoreWebView2Controller*>
        done(wv2::IID_ControllerCompleted, [weak](HRESULT hr, wv2::ICoreWebView2Controller* c) -> HRESULT {
          if (auto self = weak.lock()) self->on_controller(hr, c);
          return S_OK;
        });
    const HRESULT hr = env->CreateCoreWebView2Controller(hwnd_, done.p);
    if (FAILED(hr)) fail_page(missing_runtime_message(hr));
  }

  // Destroying the window runs on_destroy, so closed handlers fire and whoever waits for this
  // window is released. The object itself lasts until a later loop task, because window_closed
  // postpones dropping its reference.
  void fail_page(const std::string& message) {
    support::log::error_text(message + "\n");
    if (hwnd_) DestroyWindow(hwnd_);
  }

  void on_controller(HRESULT hr, wv2::ICoreWebView2Controller* controller) {
    // The window closed while the controller was being made; no reference is taken, so nothing has
    // to be undone.
    if (!hwnd_) return;
    if (FAILED(hr) || !controller) {
      fail_page(missing_runtime_message(hr));
      return;
    }
    // The controller is borrowed from the callback, so a reference is added before controller_
    // takes it. The view from get_CoreWebView2 below arrives already counted and needs none.
    controller->AddRef();
    controller_.reset(controller);
    wv2::ICoreWebView2* view = nullptr;
    controller->get_CoreWebView2(&view);
    if (!view) {
      fail_page(missing_runtime_message(E_FAIL));
      return;
    }
    view_.reset(view);
    if (desc_.transparent) {
      void* c2 = nullptr;
      // Controller2 is a later interface that an older runtime may not have. Without it the page
      // keeps its default background and the window works otherwise.
      if (SUCCEEDED(controller->QueryInterface(wv2::IID_Controller2, &c2)) && c2) {
        auto* second = static_cast<wv2::ICoreWebView2Controller2*>(c2);
        second->put_DefaultBackgroundColor(wv2::Color{0, 0, 0, 0});
        second->Release();
      }
    }
    wv2::ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_AreDefaultContextMenusEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
      settings->put_IsBuiltInErrorPageEnabled(FALSE);
      // The bridge depends on this one: without web messages neither the page's calls nor the
      // replies would get through.
      settings->put_IsWebMessageEnabled(TRUE);
      settings->Release();
    }
    // WM_SIZE messages that came before the controller existed had nothing to resize, so the first
    // bounds are set here.
    RECT client{};
    GetClientRect(hwnd_, &client);
    controller->put_Bounds(client);
    controller->put_IsVisible(TRUE);

    // The handlers hold the window weakly. A strong reference would close a circle from the window
    // to its view, to the handler and back to the window, and none of them would be freed.
    std::weak_ptr<CardWindow> weak = weak_from_this();
    wv2::EventRegistrationToken token{};
    CallbackRef<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                wv2::ICoreWebView2WebMessageReceivedEventArgs*>
        message(wv2::IID_WebMessageReceived,
                [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                  LPWSTR text = nullptr;
                  // A message that is not a string makes this call fail and is ignored. The
                  // returned text belongs to the receiver and is released with CoTaskMemFree.
                  if (args && SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text) {
                    std::string message = narrow(text);
                    CoTaskMemFree(text);
                    if (auto self = weak.lock()) self->on_message(std::move(message));
                  }
                  return S_OK;
                });
    view->add_WebMessageReceived(message.p, &token);
    CallbackRef<wv2::ICoreWebView2NavigationCompletedEventHandler, wv2::ICoreWebView2*,
                wv2::ICoreWebView2NavigationCompletedEventArgs*>
        loaded(wv2::IID_NavigationCompleted,
               [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
                 if (auto self = weak.lock()) self->on_loaded();
                 return S_OK;
               });
    view->add_NavigationCompleted(loaded.p, &token);
    // A web process that ends (a crash, a kill, the browser process gone) leaves a blank card on
    // top and a caller waiting: the window closes, and when the browser process itself is gone the
    // next window makes a new environment.
    CallbackRef<wv2::ICoreWebView2ProcessFailedEventHandler, wv2::ICoreWebView2*,
                wv2::ICoreWebView2ProcessFailedEventArgs*>
        failed(wv2::IID_ProcessFailed,
               [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                 int kind = -1;
                 if (args) args->get_ProcessFailedKind(&kind);
                 if (auto self = weak.lock()) self->on_process_failed(kind);
                 return S_OK;
               });
    view->add_ProcessFailed(failed.p, &token);
    // The page is loaded only once the bridge script is in place for it.
    CallbackRef<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>
        added(wv2::IID_AddScriptCompleted, [weak](HRESULT, LPCWSTR) -> HRESULT {
          // The window may have closed before the script was registered; view_ is null then and
          // there is nothing to navigate.
          if (auto self = weak.lock(); self && self->view_)
            self->view_->NavigateToString(widen(self->desc_.html).c_str());
          return S_OK;
        });
    view->AddScriptToExecuteOnDocumentCreated(widen(page_bridge_script()).c_str(), added.p);
  }

  void on_process_failed(int kind) {
    if (kind != wv2::PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED &&
        kind != wv2::PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
        kind != wv2::PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
      return;  // a frame's or a helper's process: the page itself still works
    // Forgotten before the window closes, so that a window opened from a closed handler starts a
    // new environment instead of attaching to the dead one.
    if (kind == wv2::PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) tk_->forget_environment();
    support::log::wrenfold("Web page process ended; closing window: " + desc_.title);
    // Closed from the loop, not inside the web view's own callback, which the close releases.
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

  // Scripts queued by run_script are started in the order they were given, before the window is
  // shown. A hide() during loading has cleared want_visible_, and the window then stays hidden.
  void on_loaded() {
    loaded_ = true;
    for (const std::string& s : pending_scripts_) execute(s);
    pending_scripts_.clear();
    if (want_visible_) show_now();
  }

  // The call runs on the worker pool, so a slow bridge function does not stall the windows. Its
  // reply goes back through post_gui because the view belongs to the GUI thread, and it is dropped
  // if the window has closed meanwhile.
  void on_message(std::string text) {
    std::weak_ptr<CardWindow> weak = weak_from_this();
    auto tk = tk_;
    support::bridge::dispatch_on(*tk_->workers, bridge_, std::move(text), [weak, tk](std::string reply) {
      tk->post_gui([weak, reply = std::move(reply)] {
        auto self = weak.lock();
        if (self && self->view_) self->view_->PostWebMessageAsString(widen(reply).c_str());
      });
    });
  }

  // Needs a non-null view_: run_script checks it, and on_loaded runs from the view's own event.
  // The script's result is discarded.
  void execute(const std::string& script) {
    CallbackRef<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR> done(
        wv2::IID_ExecuteScriptCompleted, [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; });
    view_->ExecuteScript(widen(script).c_str(), done.p);
  }

  void show_now() {
    KillTimer(hwnd_, kShowFallbackTimer);
    // Read before ShowWindow, which can change the foreground window. A window of this same
    // thread, such as another card, is not remembered, so on_destroy gives the focus back to the
    // application the user came from.
    HWND before = GetForegroundWindow();
    if (before && before != hwnd_ && GetWindowThreadProcessId(before, nullptr) != GetCurrentThreadId())
      previous_focus_ = before;
    ShowWindow(hwnd_, SW_SHOW);
    // After the capture's keys and the request, Windows' foreground lock may refuse a plain
    // SetForegroundWindow; without the focus, Enter would reach the document instead of the card.
    if (!bring_forward(hwnd_))
      support::log::wrenfold("The window \"" + desc_.title + "\" could not take the keyboard focus.");
    // The controller is still missing when the fallback timer shows the window before WebView2 has
    // finished.
    if (controller_) controller_->MoveFocus(wv2::MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  // ---- Window
  void show() override {
    tk_->on_gui([&] {
      check_open();
      want_visible_ = true;
      // For a page still loading, setting want_visible_ is enough: on_loaded shows the window
      // later.
      if (desc_.html.empty() || loaded_) show_now();
    });
  }
  void hide() override {
    tk_->on_gui([&] {
      check_open();
      want_visible_ = false;
      // Without this the fallback timer would stay pending for a window that is no longer wanted
      // on screen.
      KillTimer(hwnd_, kShowFallbackTimer);
      ShowWindow(hwnd_, SW_HIDE);
    });
  }
  void move(Point p) override {
    tk_->on_gui([&] {
      check_open();
      SetWindowPos(hwnd_, nullptr, scaled(p.x, tk_->scale), scaled(p.y, tk_->scale), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    });
  }
  // The inverse of the scaling in move, rounded the same way. At scale 1.5, move to 5 places the
  // window at pixel 8, and 8 / 1.5 = 5.33 reads back as 5.
  Point position() override {
    Point out;
    tk_->on_gui([&] {
      check_open();
      RECT r{};
      GetWindowRect(hwnd_, &r);
      out = {static_cast<int>(r.left / tk_->scale + (r.left >= 0 ? 0.5 : -0.5)),
             static_cast<int>(r.top / tk_->scale + (r.top >= 0 ? 0.5 : -0.5))};
    });
    return out;
  }
  void destroy() override {
    tk_->on_gui([&] {
      check_open();
      // WM_DESTROY is handled before this returns, so hwnd_ is null afterwards and a second
      // destroy() throws from check_open.
      DestroyWindow(hwnd_);
    });
  }
  void run_script(const std::string& script) override {
    tk_->on_gui([&] {
      check_open();
      // Scripts that arrive before the page has loaded wait in order, as there is no document yet
      // for them to act on.
      if (loaded_ && view_)
        execute(script);
      else
        pending_scripts_.push_back(script);
    });
  }
  void on_closed(std::function<void()> handler) override {
    bool now = false;
    {
      // on_destroy sets closed_ and takes the handler list under this same lock. A handler is
      // therefore either in the list it takes or posted below, and is neither lost nor run twice.
      std::lock_guard lock(closed_mutex_);
      if (closed_)
        now = true;
      else
        closed_handlers_.push_back(std::move(handler));
    }
    if (now) tk_->workers->post(std::move(handler));
  }

  // ---- window procedure
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE)
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    auto* self = reinterpret_cast<CardWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Null for messages that precede WM_NCCREATE and for those that follow on_destroy, such as
    // WM_NCDESTROY; the default procedure handles both.
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_SIZE:
        if (self->controller_) {
          RECT client{};
          GetClientRect(hwnd, &client);
          self->controller_->put_Bounds(client);
        }
        return 0;
      case WM_MOVE:
        // Drop-downs and other popups of the page open where the window now is.
        if (self->controller_) self->controller_->NotifyParentWindowPositionChanged();
        return 0;
      case WM_DPICHANGED: {
        // Moved to a screen of another scale: the size Windows suggests for the new DPI, so the
        // card is neither clipped nor padded there (the web view follows the scale itself).
        const auto* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_ACTIVATE:
        // Windows gives the focus to the outer window on activation; passing it on lets the page
        // receive the keys.
        if (LOWORD(wp) != WA_INACTIVE && self->controller_)
          self->controller_->MoveFocus(wv2::MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
      case WM_TIMER:
        if (wp == kShowFallbackTimer) {
          // A window timer repeats until it is killed, and this one is meant to fire once.
          KillTimer(hwnd, kShowFallbackTimer);
          if (self->want_visible_) self->show_now();
        }
        return 0;
      case WM_ERASEBKGND:
        return 1;  // the page (or, for a transparent window, nothing) fills the client area
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        self->on_destroy();
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  HWND hwnd() const { return hwnd_; }

 private:
  // Call on the GUI thread, where hwnd_ changes. Inside on_gui the exception travels back to the
  // thread that made the call.
  void check_open() {
    if (!hwnd_) throw WindowError("The window \"" + desc_.title + "\" is gone.");
  }

  void on_destroy() {
    // Taken first, since closing the web view and the window may move the foreground elsewhere.
    const bool had_focus = GetForegroundWindow() == hwnd_;
    // The pointer and hwnd_ are cleared before the web view closes, so messages or callbacks
    // arriving during the rest of the teardown find the window already gone.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    hwnd_ = nullptr;
    // Close shuts the web view down explicitly; dropping the references afterwards frees just this
    // side's hold on it.
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    // Focus is returned only if this card had it, so closing a card in the background does not
    // pull the user away. The remembered window may have been closed since, hence IsWindow.
    if (had_focus && previous_focus_ && IsWindow(previous_focus_)) SetForegroundWindow(previous_focus_);
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(closed_mutex_);
      closed_ = true;
      handlers.swap(closed_handlers_);
    }
    // One task runs all handlers, in the order they were added, away from the GUI thread, so they
    // may call back into the toolkit and wait.
    if (!handlers.empty())
      tk_->workers->post([handlers = std::move(handlers)] {
        for (const auto& h : handlers) h();
      });
    tk_->window_closed(this);  // may drop the last reference to this object: nothing after it
  }

  std::shared_ptr<WebView2Toolkit::Impl> tk_;
  WindowSpec desc_;
  std::shared_ptr<const Bridge> bridge_;
  HWND hwnd_ = nullptr;
  ComPtr<wv2::ICoreWebView2Controller> controller_;
  ComPtr<wv2::ICoreWebView2> view_;
  bool loaded_ = false;
  bool want_visible_ = false;
  std::vector<std::string> pending_scripts_;
  HWND previous_focus_ = nullptr;
  std::mutex closed_mutex_;
  bool closed_ = false;
  std::vector<std::function<void()>> closed_handlers_;
};

// Starts making the environment and usually returns before it exists. Call on the GUI thread; a
// caller with a window must then check env_state and either attach or join waiting_for_env, as
// create_window does.
void WebView2Toolkit::Impl::ensure_environment() {
  // Creating counts as well: windows opened in the meantime share the request already under way.
  if (env_state != Env::None) return;
  const auto source = locate();
  if (!source) throw WebViewUnavailable(no_runtime_message());
  // Kept loaded for the life of the process: the environment's objects live in it. Its own
  // libraries sit beside it.
  HMODULE library = LoadLibraryExW(source->library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!library) throw WebViewUnavailable(missing_runtime_message(HRESULT_FROM_WIN32(GetLastError())));
  const auto entry = [library](const char* name) {
    void* fn = reinterpret_cast<void*>(GetProcAddress(library, name));
    if (!fn) throw WebViewUnavailable(missing_runtime_message(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)));
    return fn;
  };
  std::weak_ptr<Impl> weak = weak_from_this();
  CallbackRef<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
              wv2::ICoreWebView2Environment*>
      done(wv2::IID_EnvironmentCompleted, [weak](HRESULT hr, wv2::ICoreWebView2Environment* e) -> HRESULT {
        auto self = weak.lock();
        if (!self) return S_OK;
        if (FAILED(hr) || !e) {
          // Reset before the waiting windows are destroyed, so that a window opened as a result
          // can try again.
          self->env_state = Env::None;
          const std::string failure = missing_runtime_message(FAILED(hr) ? hr : E_FAIL);
          support::log::error_text(failure + "\n");
          auto waiting = std::move(self->waiting_for_env);
          bool had_windows = false;
          for (auto& w : waiting)
            if (auto win = w.lock(); win && win->hwnd()) {
              had_windows = true;
              DestroyWindow(win->hwnd());
            }
          // An environment readied ahead of any window fails silently; the window asked for
          // later tries again and tells.
          if (had_windows) self->tell(failure);
          return S_OK;
        }
        e->AddRef();
        self->env.reset(e);
        self->env_state = Env::Ready;
        // Moved out first, so that a change to waiting_for_env while the windows are being
        // attached does not disturb this loop.
        auto waiting = std::move(self->waiting_for_env);
        for (auto& w : waiting)
          if (auto win = w.lock()) win->attach(e);
        return S_OK;
      });
  const wchar_t* profile = profile_folder.empty() ? nullptr : profile_folder.c_str();
  // Set before the call, because the completion handler may run before `create` returns; setting
  // it afterwards would overwrite the handler's Ready or None.
  env_state = Env::Creating;
  HRESULT hr = E_FAIL;
  try {
    if (source->microsoft_loader) {
      // Microsoft's loader reads WEBVIEW2_BROWSER_EXECUTABLE_FOLDER itself.
      auto create = reinterpret_cast<wv2::CreateEnvironmentWithOptions>(
          entry("CreateCoreWebView2EnvironmentWithOptions"));
      hr = create(runtime_folder.empty() ? nullptr : runtime_folder.c_str(), profile, nullptr, done.p);
    } else {
      auto create = reinterpret_cast<wv2::CreateEnvironmentInternal>(
          entry("CreateWebViewEnvironmentWithOptionsInternal"));
      hr = create(true, static_cast<int>(source->kind), profile, nullptr, done.p);
    }
  } catch (...) {
    // An export that cannot be found throws from `entry`. Without this reset the state would stay
    // Creating, and later windows would wait for a completion that is not coming.
    env_state = Env::None;
    throw;
  }
  if (FAILED(hr)) {
    // If the handler has already settled the state, its result stands.
    if (env_state == Env::Creating) env_state = Env::None;
    throw WebViewUnavailable(missing_runtime_message(hr));
  }
}

void WebView2Toolkit::Impl::window_closed(CardWindow* w) {
  std::shared_ptr<CardWindow> keep;
  bool last = false;
  {
    std::lock_guard lock(mutex);
    auto it = std::find_if(open.begin(), open.end(), [w](const auto& p) { return p.get() == w; });
    if (it != open.end()) {
      keep = *it;
      open.erase(it);
    }
    // Outside run() the last close must not post a quit message, which would end the next loop as
    // soon as it started.
    last = open.empty() && running;
  }
  // WM_QUIT is delivered after the messages already posted, so the task that lets go of `keep`
  // still gets its turn before the loop ends.
  if (last) PostQuitMessage(0);
  // `keep` lets the window object go only after its window procedure has returned.
  if (keep) post_gui([keep] {});
}

WebView2Toolkit::WebView2Toolkit(std::wstring loader_folder, std::wstring profile_folder, TellUser tell_user,
                                 std::wstring runtime_folder)
    : impl_(std::make_shared<Impl>()) {
  impl_->tell_user = std::move(tell_user);
  impl_->runtime_folder = std::move(runtime_folder);
  // WebView2 needs a single-threaded apartment with a message loop. This makes the constructing
  // thread that apartment, and run() insists on the same thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  impl_->loader_folder = loader_folder.empty() ? exe_folder() : std::move(loader_folder);
  impl_->profile_folder = profile_folder.empty() ? default_profile_folder() : std::move(profile_folder);
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW hub{};
  hub.cbSize = sizeof hub;
  hub.lpfnWndProc = &Impl::hub_proc;
  hub.hInstance = inst;
  hub.lpszClassName = kHubClass;
  RegisterClassExW(&hub);
  WNDCLASSEXW card{};
  card.cbSize = sizeof card;
  card.lpfnWndProc = &CardWindow::proc;
  card.hInstance = inst;
  card.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  card.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  card.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
  card.lpszClassName = kCardClass;
  RegisterClassExW(&card);
  // A message-only window: it is not shown or enumerated and exists to receive the tasks posted to
  // it.
  impl_->hub = CreateWindowExW(0, kHubClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
  if (!impl_->hub) throw WindowError("Cannot create the toolkit's window: " + error_text(GetLastError()));
}

WebView2Toolkit::~WebView2Toolkit() {
  // A window can be destroyed only by the thread that created it, so the toolkit has to be
  // destroyed on the GUI thread.
  if (impl_->hub) DestroyWindow(impl_->hub);
}

std::shared_ptr<Window> WebView2Toolkit::create_window(const WindowSpec& desc, Bridge bridge) {
  std::shared_ptr<CardWindow> w;
  auto impl = impl_;
  try {
    impl_->on_gui([&] {
      w = std::make_shared<CardWindow>(impl, desc, std::move(bridge));
      {
        // Listed before create(), so that window_closed finds the window even if it is destroyed
        // while being set up.
        std::lock_guard lock(impl->mutex);
        impl->open.push_back(w);
      }
      try {
        w->create();
      } catch (const WindowError&) {
        // Destroying it goes through on_destroy and window_closed, which already take it off the
        // list. The erase below covers a failure before there was a native window.
        if (w->hwnd()) DestroyWindow(w->hwnd());
        {
          std::lock_guard lock(impl->mutex);
          impl->open.erase(std::remove(impl->open.begin(), impl->open.end(), w), impl->open.end());
        }
        throw;
      }
      if (!desc.html.empty()) {
        // An environment that became ready during create() had no chance to see this window in the
        // waiting list, so it is attached here directly.
        if (impl->env_state == Impl::Env::Ready)
          w->attach(impl->env.p);
        else
          impl->waiting_for_env.push_back(w);
      }
    });
  } catch (const WebViewUnavailable& e) {
    // on_gui has rethrown the failure on the calling thread, so the message appears there and the
    // GUI thread goes on serving.
    impl_->tell(e.what());
    throw;
  }
  return w;
}

bool WebView2Toolkit::can_show_pages() {
  // An environment ready or being made counts as yes without touching the disk. Otherwise this
  // checks that a library file exists, which does not prove that it will start.
  if (impl_->env_state != Impl::Env::None || impl_->locate()) return true;
  impl_->tell(no_runtime_message());
  return false;
}

// Returns at once. A window opened while the environment is being made joins the same request,
// which shortens its wait.
void WebView2Toolkit::prepare(const std::string&) {
  auto impl = impl_;
  impl_->post_gui([impl] {
    try {
      impl->ensure_environment();
    } catch (const WindowError&) {
      // Reported when a window is asked for.
    }
  });
}

std::vector<std::shared_ptr<Window>> WebView2Toolkit::windows() {
  std::lock_guard lock(impl_->mutex);
  // A copy in opening order. A window may close right after this returns; its object stays valid
  // for the caller, and calls such as show() then throw WindowError.
  return {impl_->open.begin(), impl_->open.end()};
}

std::vector<Screen> WebView2Toolkit::screens() {
  struct Found {
    std::vector<Screen> screens;
    double scale;
  } found{{}, impl_->scale};
  // The callback is a plain function pointer, so the lambda cannot capture; the results and the
  // scale reach it through the last argument. The enumeration finishes before the call returns, so
  // a local is enough.
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
        auto* f = reinterpret_cast<Found*>(data);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(m, &info)) return TRUE;
        // Sizes are given in units of 96 DPI: at scale 1.25 a width of 2560 pixels is reported as
        // 2048. The primary screen is put first, whatever order Windows lists them in.
        Screen s{static_cast<int>((info.rcMonitor.right - info.rcMonitor.left) / f->scale + 0.5),
                 static_cast<int>((info.rcMonitor.bottom - info.rcMonitor.top) / f->scale + 0.5)};
        if (info.dwFlags & MONITORINFOF_PRIMARY)
          f->screens.insert(f->screens.begin(), s);
        else
          f->screens.push_back(s);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  if (found.screens.empty()) throw WindowError("The screens cannot be read.");
  return found.screens;
}

void WebView2Toolkit::run(std::function<void()> background) {
  if (!impl_->on_gui_thread())
    throw WindowError("The GUI loop must run on the thread that made the toolkit.");
  {
    std::lock_guard lock(impl_->mutex);
    impl_->running = true;
    if (impl_->open.empty()) {
      impl_->running = false;
      return;  // no window: nothing would ever end the loop
    }
  }
  if (background) {
    auto owned = std::make_unique<Fn>(std::move(background));
    if (PostMessageW(impl_->hub, kStartBackground, 0, reinterpret_cast<LPARAM>(owned.get()))) owned.release();
  }
  MSG msg;
  // Ends on WM_QUIT, which returns 0, and on an error, which returns -1.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  std::lock_guard lock(impl_->mutex);
  // Windows closed from now on post no quit message, so run() can be called again later.
  impl_->running = false;
}

}  // namespace wf::platform::win32
