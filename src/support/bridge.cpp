// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/bridge.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace wf::support::bridge {
namespace {

// @SEND@ is replaced by the toolkit's send function.
constexpr std::string_view kPageScript = R"JS((() => {
  const send = @SEND@;
  const pending = new Map();
  let last = 0;
  const settle = (text) => {
    let answer;
    try {
      answer = JSON.parse(text);
    } catch (_e) {
      return;
    }
    const entry = answer && pending.get(answer.id);
    if (!entry) return;
    pending.delete(answer.id);
    if (Object.prototype.hasOwnProperty.call(answer, "error")) entry.reject(new Error(answer.error));
    else entry.resolve(answer.result);
  };
  Object.defineProperty(window, "__wrenfoldReply", { value: settle });
  const call = (method, args) =>
    new Promise((resolve, reject) => {
      const id = ++last;
      pending.set(id, { resolve, reject });
      const fail = (e) => {
        if (pending.delete(id)) reject(e);
      };
      try {
        const sent = send(JSON.stringify({ id, method, args }));
        if (sent && typeof sent.then === "function") sent.then(settle, fail);
      } catch (e) {
        fail(e);
      }
    });
  window.wrenfold = new Proxy({}, {
    get: (_target, name) =>
      typeof name === "string" && name !== "then" ? (...args) => call(name, args) : undefined,
  });
})();)JS";

}  // namespace

std::string page_script(std::string_view send) {
  std::string script(kPageScript);
  const std::string_view mark = "@SEND@";
  // The mark occurs once in the script, so one replacement is enough. `send` goes in unquoted, as
  // code. Were the mark removed from the script, find would give npos and replace would throw
  // std::out_of_range.
  script.replace(script.find(mark), mark.size(), send);
  return script;
}

std::string dispatch(const platform::Bridge& bridge, std::string_view message) {
  using nlohmann::json;
  // Stays null when the message cannot be parsed or carries no id. The page numbers its calls from
  // 1, so it finds no pending entry for a null id and drops that answer.
  json id = nullptr;
  json answer;
  std::string error;
  try {
    json call = json::parse(message);
    // Taken before the method is looked up, so that a missing or unknown method still rejects the
    // promise of the right call.
    if (call.is_object())
      if (auto it = call.find("id"); it != call.end()) id = *it;
    const std::string name = call.at("method").get<std::string>();
    auto it = bridge.find(name);
    if (it == bridge.end()) throw std::runtime_error("no bridge method " + name);
    json args = call.value("args", json::array());
    answer = json{{"id", id}, {"result", it->second(args)}};
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "bridge call failed";
  } catch (...) {
    error = "bridge call failed";
  }
  if (!error.empty()) answer = json{{"id", id}, {"error", error}};
  // This runs outside the try block. The replace handler turns invalid UTF-8 in a result or
  // message into U+FFFD, where the default handler would throw.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

void dispatch_on(WorkerPool& pool, std::shared_ptr<const platform::Bridge> bridge, std::string message,
                 std::function<void(std::string)> answer) {
  // The job owns the message and the callback and shares the bridge, because the caller may have
  // returned before a worker runs it.
  pool.post([bridge = std::move(bridge), message = std::move(message), answer = std::move(answer)] {
    answer(dispatch(*bridge, message));
  });
}

}  // namespace wf::support::bridge
