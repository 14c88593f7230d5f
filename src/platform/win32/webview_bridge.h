// The page bridge over WebView2's web messages. The page calls `wrenfold.method(a, b)`, which
// posts {"id": N, "method": "method", "args": [a, b]} with chrome.webview.postMessage and gives a
// promise; the native side answers by id with {"id": N, "result": value} or {"id": N, "error":
// "message"}, and the promise settles with the value or rejects with an Error of that message:
// the same page-side contract as the GTK toolkit, so the pages stay shared.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/toolkit.h"

namespace wf::platform::win32 {

// The script that defines window.wrenfold in every document, before the page's own scripts.
const char* bridge_script();

struct BridgeCall {
  std::int64_t id = 0;
  std::string method;
  nlohmann::json args = nlohmann::json::array();
};

// Reads a page message; nullopt when it is not a bridge call (no numeric id, no method name, args
// not an array): such messages are ignored, since no promise waits for an answer by that id.
std::optional<BridgeCall> parse_call(const std::string& message_json);

// Runs the call's method and gives the answer to post back (JSON text). An unknown method or a
// method that throws gives an error answer; results that are not valid UTF-8 are repaired.
std::string answer(const Bridge& bridge, const BridgeCall& call);

}  // namespace wf::platform::win32
