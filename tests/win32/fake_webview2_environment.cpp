// SPDX-License-Identifier: GPL-3.0-or-later
// The fake web view shared by the stand-ins for WebView2Loader.dll (fake_webview2_loader.cpp) and
// for the runtime's client library (fake_webview2_runtime.cpp), for the toolkit's tests under Wine
// (which has no web engine): fake environment, controller and web view objects that answer on the
// calling thread's message loop, as the real ones do, and record what the toolkit asked of them.
// The page side is played by fake_wv2_deliver. Each DLL built from this has its own record.
#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/fake_webview2_environment.h"

using namespace wf::platform::win32::wv2;

namespace {

// Calls from the toolkit are recorded as text in g_log, and their completions are queued in
// g_later to run when the thread that owns g_pump handles its messages. The objects form a chain:
// the environment makes a controller, the controller makes its view, and the view holds the event
// handlers that page messages and process failures are sent to through g_view.
// fake_wv2_create_environment has to come first, since it makes the pump window that the queue
// depends on. Every object starts with one reference, owned by whoever made it, and deletes itself
// when the last is released. g_mutex guards the log and the queue.
std::mutex g_mutex;
std::deque<std::function<void()>> g_later;  // answers, run on the GUI thread
DWORD g_gui_thread = 0;
std::vector<std::wstring> g_log;  // "navigate:<html>", "script:<js>", "post:<json>", "close", ...
int g_fail_environment = 0;       // an HRESULT to fail the environment with, 0: none

// Takes g_mutex itself, so a caller must not hold it already: std::mutex cannot be locked twice by
// one thread.
void log_event(std::wstring e) {
  std::lock_guard lock(g_mutex);
  g_log.push_back(std::move(e));
}

HWND g_pump = nullptr;  // a message-only window of the GUI thread that runs the answers

void run_later() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(g_mutex);
    // The queue is emptied under the lock but run without it, because an answer calls into the
    // toolkit, which may log or queue more. Answers queued meanwhile land in the fresh queue and
    // bring their own message. If two are queued before the pump runs, the first message runs both
    // in order and the second finds nothing.
    now.swap(g_later);
  }
  for (auto& f : now) f();
}

LRESULT CALLBACK pump_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_APP) {
    run_later();
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

// Queues an answer for the GUI thread's message loop.
void later(std::function<void()> fn) {
  {
    std::lock_guard lock(g_mutex);
    g_later.push_back(std::move(fn));
  }
  // Posted after the answer is in the queue, so the message can't arrive ahead of it. Posting,
  // unlike sending, returns at once, so the completion never runs inside the toolkit's own call.
  PostMessageW(g_pump, WM_APP, 0, 0);
}

// The reference counting and QueryInterface that all the fakes share. A type that answers to more
// than IUnknown overrides query, and must call AddRef itself for each pointer it hands out.
template <typename I>
struct Unknown : I {
  virtual ~Unknown() = default;  // after the interface's slots: the vtable layout stays
  // Starts at 1 for the creator, who must either pass that reference on as an out value or release
  // it.
  std::atomic<ULONG> refs{1};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualGUID(riid, IID_IUnknown)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return query(riid, out);
  }
  virtual HRESULT query(REFIID, void** out) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs no longer exists once the object has deleted
    // itself.
    const ULONG n = --refs;
    if (!n) delete this;
    return n;
  }
};

// Fills an interface slot that the fake does not play: the call fails with E_NOTIMPL and its out
// values stay untouched. The slot must still be there, in its place, as callers find methods by
// vtable position. The macro is variadic because the commas in a parameter list would otherwise
// split it into several arguments.
#define NOT_USED(...)                              \
  HRESULT STDMETHODCALLTYPE __VA_ARGS__ override { \
    return E_NOTIMPL;                              \
  }

// Carries one page message to the toolkit's handler. The text can be read only through
// TryGetWebMessageAsString; the JSON getter fails.
struct FakeArgs : Unknown<ICoreWebView2WebMessageReceivedEventArgs> {
  std::wstring json;
  NOT_USED(get_Source(LPWSTR*))
  NOT_USED(get_WebMessageAsJson(LPWSTR*))
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((json.size() + 1) * sizeof(wchar_t)));
    // The copy includes the terminating null, so "ab" takes 3 characters. By COM custom the
    // receiver owns the block and frees it with CoTaskMemFree.
    memcpy(*out, json.c_str(), (json.size() + 1) * sizeof(wchar_t));
    return S_OK;
  }
};

// Records the switches for messages, developer tools and context menus but stores none of them, so
// turning messages off does not stop fake_wv2_deliver.
struct FakeSettings : Unknown<ICoreWebView2Settings> {
  NOT_USED(get_IsScriptEnabled(BOOL*))
  NOT_USED(put_IsScriptEnabled(BOOL))
  NOT_USED(get_IsWebMessageEnabled(BOOL*))
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) override {
    log_event(on ? L"setting:messages on" : L"setting:messages off");
    return S_OK;
  }
  NOT_USED(get_AreDefaultScriptDialogsEnabled(BOOL*))
  NOT_USED(put_AreDefaultScriptDialogsEnabled(BOOL))
  NOT_USED(get_IsStatusBarEnabled(BOOL*))
  NOT_USED(put_IsStatusBarEnabled(BOOL))
  NOT_USED(get_AreDevToolsEnabled(BOOL*))
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override {
    log_event(on ? L"setting:devtools on" : L"setting:devtools off");
    return S_OK;
  }
  NOT_USED(get_AreDefaultContextMenusEnabled(BOOL*))
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override {
    log_event(on ? L"setting:context menus on" : L"setting:context menus off");
    return S_OK;
  }
  NOT_USED(get_AreHostObjectsAllowed(BOOL*))
  NOT_USED(put_AreHostObjectsAllowed(BOOL))
  NOT_USED(get_IsZoomControlEnabled(BOOL*))
  NOT_USED(put_IsZoomControlEnabled(BOOL))
  NOT_USED(get_IsBuiltInErrorPageEnabled(BOOL*))
  NOT_USED(put_IsBuiltInErrorPageEnabled(BOOL))
};

struct FakeView;
// Holds no reference: the view sets it when made and clears it when destroyed, so queued answers
// must test it for null when they run.
FakeView* g_view = nullptr;  // the last web view made (one window at a time in the tests)

// Plays the page without running any script: what goes to the page is logged, and what comes from
// it arrives through the three stored handlers. Each handler is referenced when added and released
// when the view is destroyed.
struct FakeView : Unknown<ICoreWebView2> {
  ICoreWebView2WebMessageReceivedEventHandler* on_message = nullptr;
  ICoreWebView2NavigationCompletedEventHandler* on_loaded = nullptr;
  ICoreWebView2ProcessFailedEventHandler* on_failed = nullptr;
  FakeView() { g_view = this; }
  ~FakeView() {
    // Cleared only if it still means this view. If a second view was made before the first is
    // gone, the pointer already belongs to the second and must stay.
    if (g_view == this) g_view = nullptr;
    if (on_failed) on_failed->Release();
    if (on_message) on_message->Release();
    if (on_loaded) on_loaded->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    *out = std::make_unique<FakeSettings>().release();
    return S_OK;
  }
  NOT_USED(get_Source(LPWSTR*))
  NOT_USED(Navigate(LPCWSTR))
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    log_event(std::wstring(L"navigate:") + html);
    // The queued answer uses this view, so it holds a reference of its own until it has run, even
    // if the toolkit lets go of the view first.
    AddRef();
    later([this] {
      // The handler is looked up when the answer runs, so one added after NavigateToString but
      // before the next message is still told. It gets null event arguments and must not read
      // them.
      if (on_loaded) on_loaded->Invoke(this, nullptr);
      Release();
    });
    return S_OK;
  }
  NOT_USED(add_NavigationStarting(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_NavigationStarting(EventRegistrationToken))
  NOT_USED(add_ContentLoading(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_ContentLoading(EventRegistrationToken))
  NOT_USED(add_SourceChanged(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_SourceChanged(EventRegistrationToken))
  NOT_USED(add_HistoryChanged(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_HistoryChanged(EventRegistrationToken))
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    h->AddRef();
    on_loaded = h;
    // The tokens are fixed, one number for each kind of event. Nothing looks them up, as the
    // remove methods are not implemented.
    t->value = 1;
    return S_OK;
  }
  NOT_USED(remove_NavigationCompleted(EventRegistrationToken))
  NOT_USED(add_FrameNavigationStarting(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_FrameNavigationStarting(EventRegistrationToken))
  NOT_USED(add_FrameNavigationCompleted(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_FrameNavigationCompleted(EventRegistrationToken))
  NOT_USED(add_ScriptDialogOpening(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_ScriptDialogOpening(EventRegistrationToken))
  NOT_USED(add_PermissionRequested(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_PermissionRequested(EventRegistrationToken))
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    h->AddRef();
    on_failed = h;
    t->value = 3;
    return S_OK;
  }
  NOT_USED(remove_ProcessFailed(EventRegistrationToken))
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    log_event(std::wstring(L"document script:") + script);
    h->AddRef();
    // The script is logged but never run, and every call gets the same id, "1". The reference
    // taken above keeps the handler alive until the answer has called it.
    later([h] {
      h->Invoke(S_OK, L"1");
      h->Release();
    });
    return S_OK;
  }
  NOT_USED(RemoveScriptToExecuteOnDocumentCreated(LPCWSTR))
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    log_event(std::wstring(L"script:") + script);
    // The handler may be null, for a caller that does not want the result; then the script is
    // logged and nothing is queued.
    if (h) {
      h->AddRef();
      later([h] {
        // Every script succeeds with the text "null", so a test can check what was sent but not a
        // computed result.
        h->Invoke(S_OK, L"null");
        h->Release();
      });
    }
    return S_OK;
  }
  NOT_USED(CapturePreview(int, IUnknown*, IUnknown*))
  NOT_USED(Reload())
  NOT_USED(PostWebMessageAsJson(LPCWSTR))
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    // The way from the app to the page; fake_wv2_deliver is the way back.
    log_event(std::wstring(L"post:") + text);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    h->AddRef();
    on_message = h;
    t->value = 2;
    return S_OK;
  }
  NOT_USED(remove_WebMessageReceived(EventRegistrationToken))
};

struct FakeController : Unknown<ICoreWebView2Controller2> {
  // The view is made with its controller and so becomes g_view at once. The controller owns this
  // first reference and drops it in its destructor, but the view lives on while others hold it.
  FakeView* view = std::make_unique<FakeView>().release();
  ~FakeController() { view->Release(); }
  HRESULT query(REFIID riid, void** out) override {
    // Lets the toolkit reach the newer controller interface, which has the background colour
    // methods. Any other id is refused with a null pointer.
    if (IsEqualGUID(riid, IID_Controller2)) {
      *out = static_cast<ICoreWebView2Controller2*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  NOT_USED(get_IsVisible(BOOL*))
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    log_event(v ? L"visible" : L"invisible");
    return S_OK;
  }
  NOT_USED(get_Bounds(RECT*))
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    // Logs the size and not the position: a rectangle from (10, 20) to (810, 620) gives
    // "bounds:800x600".
    log_event(L"bounds:" + std::to_wstring(r.right - r.left) + L"x" + std::to_wstring(r.bottom - r.top));
    return S_OK;
  }
  NOT_USED(get_ZoomFactor(double*))
  NOT_USED(put_ZoomFactor(double))
  NOT_USED(add_ZoomFactorChanged(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_ZoomFactorChanged(EventRegistrationToken))
  NOT_USED(SetBoundsAndZoomFactor(RECT, double))
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override {
    log_event(L"focus");
    return S_OK;
  }
  NOT_USED(add_MoveFocusRequested(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_MoveFocusRequested(EventRegistrationToken))
  NOT_USED(add_GotFocus(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_GotFocus(EventRegistrationToken))
  NOT_USED(add_LostFocus(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_LostFocus(EventRegistrationToken))
  NOT_USED(add_AcceleratorKeyPressed(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_AcceleratorKeyPressed(EventRegistrationToken))
  NOT_USED(get_ParentWindow(HWND*))
  NOT_USED(put_ParentWindow(HWND))
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    log_event(L"parent moved");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Closing is only recorded. The view and its handlers stay until the references are released,
    // so events can still reach them after this.
    log_event(L"close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // The caller gets a reference of its own to release, apart from the controller's.
    view->AddRef();
    *out = view;
    return S_OK;
  }
  NOT_USED(get_DefaultBackgroundColor(Color*))
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color c) override {
    log_event(L"background alpha:" + std::to_wstring(c.A));
    return S_OK;
  }
};

struct FakeEnvironment : Unknown<ICoreWebView2Environment> {
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    wchar_t title[128] = {0};
    GetWindowTextW(parent, title, 127);
    // The window's title goes into the log, so a test can tell which window the controller was
    // asked for.
    log_event(std::wstring(L"controller for:") + title);
    h->AddRef();
    later([h] {
      auto* c = std::make_unique<FakeController>().release();
      h->Invoke(S_OK, c);
      // Gives up the creator's reference after the handler has returned. A handler that wants to
      // keep the controller must have called AddRef by then, or the controller and its view are
      // destroyed here.
      c->Release();
      h->Release();
    });
    return S_OK;
  }
  NOT_USED(CreateWebResourceResponse(IUnknown*, int, LPCWSTR, LPCWSTR, void**))
  NOT_USED(get_BrowserVersionString(LPWSTR*))
  NOT_USED(add_NewBrowserVersionAvailable(IUnknown*, EventRegistrationToken*))
  NOT_USED(remove_NewBrowserVersionAvailable(EventRegistrationToken))
};

}  // namespace

void fake_wv2_log(const std::wstring& event) {
  log_event(event);
}

HRESULT fake_wv2_create_environment(LPCWSTR profile,
                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
  g_gui_thread = GetCurrentThreadId();
  // Made once and kept for later environments. The window belongs to the thread that makes the
  // first call, and the answers run when that thread dispatches messages.
  if (!g_pump) {
    // The class belongs to this DLL: each stand-in built from this file pumps its own answers.
    HMODULE self = nullptr;
    // Finds the module that contains pump_proc, whatever name the DLL was loaded under, without
    // raising its load count.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&pump_proc), &self);
    WNDCLASSW wc{};
    wc.lpfnWndProc = pump_proc;
    wc.hInstance = self;
    wc.lpszClassName = L"FakeWebView2Pump";
    RegisterClassW(&wc);
    g_pump = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                             nullptr);
  }
  log_event(std::wstring(L"environment:") + (profile ? profile : L""));
  // The failure is returned straight away, after the request was logged: the handler is not called
  // and no reference to it is taken.
  if (g_fail_environment) return g_fail_environment;
  h->AddRef();
  later([h] {
    auto* env = std::make_unique<FakeEnvironment>().release();
    // The environment, too, lasts beyond this call only if the handler takes its own reference,
    // since the creator's is released next.
    h->Invoke(S_OK, env);
    env->Release();
    h->Release();
  });
  return S_OK;
}

namespace {

// Hands the failure kind given to fake_wv2_fail_process to the toolkit unchanged.
struct FakeFailure : Unknown<ICoreWebView2ProcessFailedEventArgs> {
  int kind = 0;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* out) override {
    *out = kind;
    return S_OK;
  }
};

}  // namespace

extern "C" {

// ---- for the tests
__declspec(dllexport) void fake_wv2_fail_environment(int hresult) {
  // Stays in force for every later environment until it is set back to 0.
  g_fail_environment = hresult;
}

// The last web view's process ends, as the runtime reports it (on the GUI thread).
__declspec(dllexport) void fake_wv2_fail_process(int kind) {
  later([kind] {
    // Checked when the answer runs and not when it is queued, because the view may be destroyed in
    // between. Without a view or a handler the failure is dropped silently.
    if (!g_view || !g_view->on_failed) return;
    auto* args = std::make_unique<FakeFailure>().release();
    args->kind = kind;
    g_view->on_failed->Invoke(g_view, args);
    args->Release();
  });
}

// The recorded events, one per line, and forgets them.
__declspec(dllexport) int fake_wv2_take_log(wchar_t* out, int capacity) {
  std::wstring all;
  {
    std::lock_guard lock(g_mutex);
    for (auto& e : g_log) all += e + L"\n";
    // Cleared under the same lock as the copy, so an event logged from another thread is either in
    // this result or in the next, never lost between the two.
    g_log.clear();
  }
  // One place is kept for the terminating null. With a capacity of 4, "close\n" comes back as
  // "clo" and the result is 3; the cut part is gone, as the log is already cleared.
  const int n = static_cast<int>(std::min<std::size_t>(all.size(), static_cast<std::size_t>(capacity - 1)));
  memcpy(out, all.data(), n * sizeof(wchar_t));
  out[n] = 0;
  return n;
}

// The page posts a web message (a string) to the last web view; delivered on the GUI thread.
__declspec(dllexport) void fake_wv2_deliver(const wchar_t* json) {
  // Copied now, because the caller's buffer may no longer exist when the answer runs.
  std::wstring text = json;
  later([text] {
    // A message is dropped if by then there is no view, or the toolkit has not added its message
    // handler.
    if (!g_view || !g_view->on_message) return;
    auto* args = std::make_unique<FakeArgs>().release();
    args->json = text;
    g_view->on_message->Invoke(g_view, args);
    args->Release();
  });
}
}
