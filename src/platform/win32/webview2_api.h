// SPDX-License-Identifier: GPL-3.0-or-later
// The part of the WebView2 COM API that the toolkit uses, declared here so that the build needs no
// SDK. The member order of each interface is its vtable layout and must match the published
// WebView2.h exactly, as must the IIDs; members the toolkit never calls are declared too (with
// loosely typed parameters) only to keep the slots in place (tests/win32/webview2_api_test.cpp
// checks every slot against a table transcribed from the SDK). Interfaces are reached through
// CreateCoreWebView2EnvironmentWithOptions, which Microsoft's WebView2Loader.dll exports, or through
// CreateWebViewEnvironmentWithOptionsInternal, which the runtime's own client library exports.
#pragma once
#include <objbase.h>
#include <windows.h>

namespace wf::platform::win32::wv2 {

// Mirrors a slice of the WebView2 COM interfaces as abstract structs, so that each call finds its
// function by position in the vtable. An environment entry point hands the environment to its
// completed handler, CreateCoreWebView2Controller hands over the controller the same way, and
// get_CoreWebView2 then gives the object for pages, scripts, messages and events. The program
// implements the handler interfaces, whose IIDs stand at the end for QueryInterface. Adding an
// event handler yields a token, which the matching remove call takes back. Moving or dropping a
// member shifts the ones after it to wrong slots.
struct EventRegistrationToken {
  __int64 value;
};
// Alpha comes first: opaque black is {255, 0, 0, 0}. The struct is passed by value, so its size
// and byte order are part of the call.
struct Color {
  BYTE A, R, G, B;
};
constexpr int MOVE_FOCUS_REASON_PROGRAMMATIC = 0;

// The interfaces name each other in their signatures, only as pointers, so these incomplete types
// are enough.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;

// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Check `error` before using `result`. The pointer is lent for the call, as COM input parameters
  // are: a handler that keeps the environment must AddRef it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* result) = 0;
};
// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Arrives through the message loop of the thread that asked for the controller, so blocking that
  // thread while waiting would keep it from coming. Keeping the controller takes an AddRef.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* result) = 0;
};
// {57213f19-00e6-49fa-8e07-898ea01ecbd2}
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  // Runs for each message the page posts with window.chrome.webview.postMessage; the message
  // itself is read from `args`.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
// {d33a35bf-1c49-4f98-93ab-006e0533fe1c}
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  // Also runs when a navigation failed; get_IsSuccess on `args` tells the two apart.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};
struct ICoreWebView2ProcessFailedEventArgs;
// {79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1}
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;
};
// {49511172-cc67-4bca-9923-137112f4c4cc}
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // The result is JSON text, not the bare value: a script ending in 1 + 2 gives 3, one ending in
  // 'ab' gives "ab" with its quotes. The string is lent for the call, so copy what is needed
  // later.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR result_as_json) = 0;
};
// {b99369f3-9b11-47b5-bc6f-8e7895fcea17}
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // `id` is what RemoveScriptToExecuteOnDocumentCreated takes to withdraw the script again.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR id) = 0;
};

// {b96d755e-0319-4e92-a296-23436f46a1fc}
struct ICoreWebView2Environment : IUnknown {
  // The returned HRESULT tells only whether the creation began; the controller or a later error
  // comes through `handler`.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // The loose pointer types have the size of the real ones, but nothing checks what is passed;
  // give them their proper types before calling such a member.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IUnknown*, int, LPCWSTR, LPCWSTR, void**) = 0;
  // The string is allocated for the caller, who frees it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) = 0;
};

// {4d00c0d1-9434-4eb6-8078-8697a560334f}
struct ICoreWebView2Controller : IUnknown {
  // IUnknown fills slots 0 to 2, so this is slot 3, and put_Bounds, three lines on, is slot 6.
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  // In client coordinates of the parent window. The view does not follow the parent's size by
  // itself, so each resize of the parent needs a new call.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  // Takes MOVE_FOCUS_REASON_PROGRAMMATIC; the plain int stands for an enum of the same size.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  // For when the parent window moves without a change of bounds, so that the popups of the page
  // are placed by the new position.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down; objects obtained from it are of no use afterwards, even while references
  // to them remain.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // The pointer comes with a reference that the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// {c979903e-d4ca-4228-92eb-47ee3fa96eab}
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  // Slot 26, right after the 23 members of the base and the three of IUnknown. That is why the
  // base must be declared to its last member, called or not. Reach this interface through
  // QueryInterface with IID_Controller2, and expect a runtime without it to refuse.
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

// {76eceacb-0462-4d94-ac83-423a6793775e}
struct ICoreWebView2 : IUnknown {
  // Comes with a reference to release. Changed settings take effect with the next navigation, so
  // set them before loading the page.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;
  // Returns before the page is loaded; the outcome comes with NavigationCompleted.
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) = 0;
  // The runtime holds its own reference to the handler while it is registered, so the handler can
  // outlive the caller's last Release.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) = 0;
  // Applies to documents created later, not to the one already loaded. To cover the first page,
  // wait for the handler before navigating.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) = 0;
  // Runs in the document loaded at that moment, unlike the script registered above, which runs
  // again in each new document.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                  ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int, IUnknown*, IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // `json` must be valid JSON, and the page receives the parsed value: {"a":1} arrives as an
  // object. PostWebMessageAsString delivers its text as a plain string instead.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) = 0;
  // Register before navigating, as a message posted earlier finds no handler.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) = 0;
  // The remaining members (CallDevToolsProtocolMethod ... remove_WindowCloseRequested) are never
  // called and need no slots here: nothing derives from this interface in this header.
};

// {e562e4f0-d7fa-43ac-8d71-c05150499f00}
struct ICoreWebView2Settings : IUnknown {
  // Each setting takes two slots, getter first: this one is 3 and put_IsStatusBarEnabled is 10.
  // BOOL is a four-byte int; declaring bool instead would make a getter write past its variable.
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  // Must stay on for messages between page and program to pass.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
  // Concerns zooming by the user, such as Ctrl with the mouse wheel; put_ZoomFactor works
  // regardless.
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
};

// {0f99a40c-e962-4207-9e92-e3d542eff849}
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The address of the document that posted the message, by which a handler can tell its own page
  // from another.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  // Works for a message of whatever type; a posted string comes with its JSON quotes. The caller
  // frees the text with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Gives the string without quotes, but fails when the page posted something other than a string,
  // so check the HRESULT before reading `text`.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// COREWEBVIEW2_PROCESS_FAILED_KIND: which process ended.
enum ProcessFailedKind : int {
  // The views served by that browser process are gone with it; going on takes a new environment
  // and controller.
  PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
  // The controller survives this one, and Reload can bring the page back.
  PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
  // Here the process has not ended: it does not respond, and may recover.
  PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
};
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  // Written as an int because the runtime can report kinds beyond the three above; code that
  // switches on it needs a default case.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

// {30d68b7d-20d9-4752-a9ca-ec8448fbb5c1}
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  // The first slot after IUnknown. The object comes from the runtime and no struct here derives
  // from this one, so the declaration can end here without shifting anything.
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;
};

using CreateEnvironmentWithOptions =
    HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The runtime client library's export (EmbeddedBrowserWebView.dll): `check_running_instance` is
// passed true, `runtime_kind` is 0 for an installed runtime and 1 for a fixed-version folder. It
// completes the handler as CreateCoreWebView2EnvironmentWithOptions does.
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(
    bool check_running_instance, int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The first three groups of the IID are numbers, the last two are eight single bytes in reading
// order: b6b5-124fee6cc14d becomes b6, b5, 12, 4f and so on. Being inline, the constant is one
// object however many sources include the header.
inline constexpr GUID IID_EnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID IID_ControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IID_WebMessageReceived = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IID_NavigationCompleted = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr GUID IID_ProcessFailed = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr GUID IID_ExecuteScriptCompleted = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
inline constexpr GUID IID_AddScriptCompleted = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
// Asked of the runtime's controller, whereas the IIDs above belong to handlers that the program
// implements and answers for in its own QueryInterface.
inline constexpr GUID IID_Controller2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};

}  // namespace wf::platform::win32::wv2
