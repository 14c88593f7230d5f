/*
 * Carries calls from page script to native methods and their outcomes back as JSON text. The
 * injected script numbers each call and keeps its promise under that id; parse_call turns the
 * posted message into a BridgeCall, and answer runs it and echoes the id, which settles the
 * promise.
 */
#include "platform/win32/webview_bridge.h"

#include <exception>

namespace wf::platform::win32 {

// The proxy turns any string property into a remote call, except "then": otherwise awaiting
// window.wrenfold would treat it as a promise and post a call named "then".
const char* bridge_script() {
  return R"JS((() => {
  const view = window.chrome && window.chrome.webview;
  if (!view || window.wrenfold) return;
  let next = 1;
  const waiting = new Map();
  view.addEventListener("message", (event) => {
    const m = event.data;
    if (!m || typeof m.id !== "number" || !waiting.has(m.id)) return;
    const { resolve, reject } = waiting.get(m.id);
    waiting.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, "error")) reject(new Error(m.error));
    else resolve(m.result);
  });
  const call = (method, args) =>
    new Promise((resolve, reject) => {
      const id = next++;
      waiting.set(id, { resolve, reject });
      view.postMessage({ id, method, args });
    });
  window.wrenfold = new Proxy({}, {
    get: (_target, name) =>
      typeof name === "string" && name !== "then" ? (...args) => call(name, args) : undefined,
  });
})();)JS";
}

std::optional<BridgeCall> parse_call(const std::string& message_json) {
  // With exceptions off, malformed text gives a discarded value, which fails the object test
  // below.
  nlohmann::json m = nlohmann::json::parse(message_json, nullptr, false);
  if (!m.is_object()) return std::nullopt;
  auto id = m.find("id");
  auto method = m.find("method");
  if (id == m.end() || !id->is_number_integer() || method == m.end() || !method->is_string())
    return std::nullopt;
  BridgeCall call;
  call.id = id->get<std::int64_t>();
  call.method = method->get<std::string>();
  // Absent args leave the default empty array.
  if (auto args = m.find("args"); args != m.end()) {
    if (!args->is_array()) return std::nullopt;
    call.args = *args;
  }
  return call;
}

std::string answer(const Bridge& bridge, const BridgeCall& call) {
  nlohmann::json out = {{"id", call.id}};
  try {
    auto it = bridge.find(call.method);
    if (it == bridge.end()) throw std::runtime_error("no bridge method " + call.method);
    out["result"] = it->second(call.args);
  } catch (const std::exception& e) {
    out.erase("result");
    out["error"] = *e.what() ? e.what() : "bridge call failed";
  } catch (...) {
    out.erase("result");
    out["error"] = "bridge call failed";
  }
  // Serializing happens outside the try, so a throw on invalid UTF-8 would leave the promise
  // pending.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace wf::platform::win32
