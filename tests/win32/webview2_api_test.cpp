// SPDX-License-Identifier: GPL-3.0-or-later
// The hand-written WebView2 declarations (src/platform/win32/webview2_api.h) against the SDK: the
// methods of each interface in the order of the SDK's WebView2.h (transcribed below) must sit in
// vtable slots 3, 4, 5, ... (after IUnknown's three, or after the base interface's), and the IIDs
// must be the SDK's. The slot of a method is read from its member pointer, which the compiler
// derives from the project's declaration, so a missing, extra or swapped slot in the header moves a
// method away from the slot its place in the SDK gives it. (The stand-in DLLs include the same
// header, so they could never catch such a slip.)
#include <objbase.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/webview2_api.h"
#include "platform/win32_os/win32_text.h"

namespace wv2 = wf::platform::win32::wv2;

namespace {

// The vtable slot of a virtual member function: in the Itanium C++ ABI (GCC, also for mingw) a
// pointer to one holds 1 + the slot's byte offset in the vtable.
template <typename Member>
long slot_of(Member member) {
  // The same ABI makes a member pointer two words: the function word read below, and an adjustment
  // to the this pointer, which is ignored here. If a compiler used another layout, the arithmetic
  // below would be meaningless, so a different size stops the build instead of giving wrong slots.
  static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t raw[2];
  // The bytes are copied because no cast leads from a member pointer to an integer.
  std::memcpy(raw, &member, sizeof raw);
  // The low bit tells the two cases apart: a plain function's address is even, while 1 plus a slot
  // offset is odd. The -1 can never equal an expected slot, since those start at 3, so a method
  // that lost its virtual fails the comparison.
  if ((raw[0] & 1) == 0) return -1;  // not virtual
  // Dividing by the pointer size makes the result the same for 32-bit and 64-bit builds. Slot 3 is
  // stored as 25 with 8-byte pointers, and (25 - 1) / 8 = 3; with 4-byte pointers it is stored as
  // 13, and (13 - 1) / 4 = 3.
  return static_cast<long>((raw[0] - 1) / sizeof(void*));
}

// One method as the header declares it: the name is for failure messages, the slot is what slot_of
// measured. The expected slot is not kept here, as it follows from the position in the list.
struct Slot {
  const char* method;
  long slot;
};
// Text and member pointer come from the same argument, so a message cannot name another method
// than the one measured. A method that the header lacks or spells differently stops the build
// here, before any slot is compared. The Windows headers define interface as a macro as well, but
// as a parameter name it is replaced by the argument.
#define WF_SLOT(interface, method)            \
  Slot {                                      \
#method, slot_of(&wv2::interface::method) \
  }

// The expected layout of one interface: the method at index k of slots belongs in vtable slot
// first_slot + k. Sorting or grouping the list would therefore change what is tested.
struct Interface {
  const char* name;
  long first_slot;          // 3 after IUnknown, or where the base interface ends
  std::vector<Slot> slots;  // in the SDK's order
};

}  // namespace

// The lists are the expectation and must follow the SDK, not the project's header; copying the
// header's order into them would make the test agree with any mistake there.
// ICoreWebView2Controller2 starts at 3 + 23 = 26 because it continues the vtable of
// ICoreWebView2Controller, whose 23 methods fill slots 3 to 25. An extra method at the end of the
// base interface would thus show up as a shift in the derived one.
TEST(WebView2Declarations, EveryMethodSitsInTheSlotTheSdkGivesIt) {
  // Transcribed from the SDK's WebView2.h (the MIDL_INTERFACE blocks), in their order. For
  // ICoreWebView2 up to remove_WebMessageReceived: the header declares no later member.
  const std::vector<Interface> interfaces = {
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
       3,
       {WF_SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke)}},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
       3,
       {WF_SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke)}},
      {"ICoreWebView2WebMessageReceivedEventHandler",
       3,
       {WF_SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke)}},
      {"ICoreWebView2NavigationCompletedEventHandler",
       3,
       {WF_SLOT(ICoreWebView2NavigationCompletedEventHandler, Invoke)}},
      {"ICoreWebView2ProcessFailedEventHandler",
       3,
       {WF_SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke)}},
      {"ICoreWebView2ProcessFailedEventArgs",
       3,
       {WF_SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind)}},
      {"ICoreWebView2ExecuteScriptCompletedHandler",
       3,
       {WF_SLOT(ICoreWebView2ExecuteScriptCompletedHandler, Invoke)}},
      {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler",
       3,
       {WF_SLOT(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke)}},
      {"ICoreWebView2Environment",
       3,
       {WF_SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller),
        WF_SLOT(ICoreWebView2Environment, CreateWebResourceResponse),
        WF_SLOT(ICoreWebView2Environment, get_BrowserVersionString),
        WF_SLOT(ICoreWebView2Environment, add_NewBrowserVersionAvailable),
        WF_SLOT(ICoreWebView2Environment, remove_NewBrowserVersionAvailable)}},
      {"ICoreWebView2Controller",
       3,
       {WF_SLOT(ICoreWebView2Controller, get_IsVisible),
        WF_SLOT(ICoreWebView2Controller, put_IsVisible),
        WF_SLOT(ICoreWebView2Controller, get_Bounds),
        WF_SLOT(ICoreWebView2Controller, put_Bounds),
        WF_SLOT(ICoreWebView2Controller, get_ZoomFactor),
        WF_SLOT(ICoreWebView2Controller, put_ZoomFactor),
        WF_SLOT(ICoreWebView2Controller, add_ZoomFactorChanged),
        WF_SLOT(ICoreWebView2Controller, remove_ZoomFactorChanged),
        WF_SLOT(ICoreWebView2Controller, SetBoundsAndZoomFactor),
        WF_SLOT(ICoreWebView2Controller, MoveFocus),
        WF_SLOT(ICoreWebView2Controller, add_MoveFocusRequested),
        WF_SLOT(ICoreWebView2Controller, remove_MoveFocusRequested),
        WF_SLOT(ICoreWebView2Controller, add_GotFocus),
        WF_SLOT(ICoreWebView2Controller, remove_GotFocus),
        WF_SLOT(ICoreWebView2Controller, add_LostFocus),
        WF_SLOT(ICoreWebView2Controller, remove_LostFocus),
        WF_SLOT(ICoreWebView2Controller, add_AcceleratorKeyPressed),
        WF_SLOT(ICoreWebView2Controller, remove_AcceleratorKeyPressed),
        WF_SLOT(ICoreWebView2Controller, get_ParentWindow),
        WF_SLOT(ICoreWebView2Controller, put_ParentWindow),
        WF_SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged),
        WF_SLOT(ICoreWebView2Controller, Close),
        WF_SLOT(ICoreWebView2Controller, get_CoreWebView2)}},
      {"ICoreWebView2Controller2",
       3 + 23,
       {WF_SLOT(ICoreWebView2Controller2, get_DefaultBackgroundColor),
        WF_SLOT(ICoreWebView2Controller2, put_DefaultBackgroundColor)}},
      {"ICoreWebView2",
       3,
       {WF_SLOT(ICoreWebView2, get_Settings),
        WF_SLOT(ICoreWebView2, get_Source),
        WF_SLOT(ICoreWebView2, Navigate),
        WF_SLOT(ICoreWebView2, NavigateToString),
        WF_SLOT(ICoreWebView2, add_NavigationStarting),
        WF_SLOT(ICoreWebView2, remove_NavigationStarting),
        WF_SLOT(ICoreWebView2, add_ContentLoading),
        WF_SLOT(ICoreWebView2, remove_ContentLoading),
        WF_SLOT(ICoreWebView2, add_SourceChanged),
        WF_SLOT(ICoreWebView2, remove_SourceChanged),
        WF_SLOT(ICoreWebView2, add_HistoryChanged),
        WF_SLOT(ICoreWebView2, remove_HistoryChanged),
        WF_SLOT(ICoreWebView2, add_NavigationCompleted),
        WF_SLOT(ICoreWebView2, remove_NavigationCompleted),
        WF_SLOT(ICoreWebView2, add_FrameNavigationStarting),
        WF_SLOT(ICoreWebView2, remove_FrameNavigationStarting),
        WF_SLOT(ICoreWebView2, add_FrameNavigationCompleted),
        WF_SLOT(ICoreWebView2, remove_FrameNavigationCompleted),
        WF_SLOT(ICoreWebView2, add_ScriptDialogOpening),
        WF_SLOT(ICoreWebView2, remove_ScriptDialogOpening),
        WF_SLOT(ICoreWebView2, add_PermissionRequested),
        WF_SLOT(ICoreWebView2, remove_PermissionRequested),
        WF_SLOT(ICoreWebView2, add_ProcessFailed),
        WF_SLOT(ICoreWebView2, remove_ProcessFailed),
        WF_SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated),
        WF_SLOT(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated),
        WF_SLOT(ICoreWebView2, ExecuteScript),
        WF_SLOT(ICoreWebView2, CapturePreview),
        WF_SLOT(ICoreWebView2, Reload),
        WF_SLOT(ICoreWebView2, PostWebMessageAsJson),
        WF_SLOT(ICoreWebView2, PostWebMessageAsString),
        WF_SLOT(ICoreWebView2, add_WebMessageReceived),
        WF_SLOT(ICoreWebView2, remove_WebMessageReceived)}},
      {"ICoreWebView2Settings",
       3,
       {WF_SLOT(ICoreWebView2Settings, get_IsScriptEnabled),
        WF_SLOT(ICoreWebView2Settings, put_IsScriptEnabled),
        WF_SLOT(ICoreWebView2Settings, get_IsWebMessageEnabled),
        WF_SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled),
        WF_SLOT(ICoreWebView2Settings, get_AreDefaultScriptDialogsEnabled),
        WF_SLOT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled),
        WF_SLOT(ICoreWebView2Settings, get_IsStatusBarEnabled),
        WF_SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled),
        WF_SLOT(ICoreWebView2Settings, get_AreDevToolsEnabled),
        WF_SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled),
        WF_SLOT(ICoreWebView2Settings, get_AreDefaultContextMenusEnabled),
        WF_SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled),
        WF_SLOT(ICoreWebView2Settings, get_AreHostObjectsAllowed),
        WF_SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed),
        WF_SLOT(ICoreWebView2Settings, get_IsZoomControlEnabled),
        WF_SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled),
        WF_SLOT(ICoreWebView2Settings, get_IsBuiltInErrorPageEnabled),
        WF_SLOT(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled)}},
      {"ICoreWebView2WebMessageReceivedEventArgs",
       3,
       {WF_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source),
        WF_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_WebMessageAsJson),
        WF_SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString)}},
      {"ICoreWebView2NavigationCompletedEventArgs",
       3,
       {WF_SLOT(ICoreWebView2NavigationCompletedEventArgs, get_IsSuccess)}},
  };
  // Counts comparisons over all the interfaces, not per interface, for the total at the end.
  std::size_t checked = 0;
  for (const auto& i : interfaces) {
    // EXPECT lets the loop go on after a mismatch. One missing or extra slot shifts the methods
    // after it too, so the first failure printed for an interface is nearest to the cause.
    for (std::size_t k = 0; k < i.slots.size(); ++k, ++checked)
      EXPECT_EQ(i.slots[k].slot, i.first_slot + static_cast<long>(k)) << i.name << "::" << i.slots[k].method;
  }
  // Guards the table itself: an entry dropped by accident would otherwise just go unchecked. The
  // sum is nine interfaces with one method each, then 5 + 23 + 2 + 33 + 18 + 3. Whoever adds a
  // method to a list has to raise it.
  EXPECT_EQ(checked, 93u);
}

// A wrong IID would not show in the slot test, since identifiers take no part in the vtable
// layout. The two are compared as text, so a failure prints both in the form the SDK uses.
TEST(WebView2Declarations, InterfaceIdsAreTheSdks) {
  // The uuid of each MIDL_INTERFACE in the SDK's WebView2.h.
  const struct {
    // A label for failure messages only, taken from the constant's name and not from the full
    // interface name.
    const char* name;
    GUID declared;
    // Has to be written as StringFromGUID2 formats it, with braces and upper-case hex digits,
    // because the comparison is case-sensitive.
    const char* sdk;
  } ids[] = {
      {"EnvironmentCompleted", wv2::IID_EnvironmentCompleted, "{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}"},
      {"ControllerCompleted", wv2::IID_ControllerCompleted, "{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}"},
      {"WebMessageReceived", wv2::IID_WebMessageReceived, "{57213F19-00E6-49FA-8E07-898EA01ECBD2}"},
      {"NavigationCompleted", wv2::IID_NavigationCompleted, "{D33A35BF-1C49-4F98-93AB-006E0533FE1C}"},
      {"ProcessFailed", wv2::IID_ProcessFailed, "{79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}"},
      {"ExecuteScriptCompleted", wv2::IID_ExecuteScriptCompleted, "{49511172-CC67-4BCA-9923-137112F4C4CC}"},
      {"AddScriptCompleted", wv2::IID_AddScriptCompleted, "{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}"},
      {"Controller2", wv2::IID_Controller2, "{C979903E-D4CA-4228-92EB-47EE3FA96EAB}"},
  };
  for (const auto& id : ids) {
    wchar_t text[64] = {0};
    // A GUID in this form takes 38 characters and a terminating null, so 64 is ample. The function
    // returns 0 when the buffer is too small; the assertion then ends the test, as there would be
    // no text to compare.
    ASSERT_GT(StringFromGUID2(id.declared, text, 64), 0);
    // The wide text is narrowed to a string first, so the comparison with the SDK's literal is by
    // content and not by pointer.
    EXPECT_EQ(wf::platform::win32::narrow(text), id.sdk) << id.name;
  }
}
