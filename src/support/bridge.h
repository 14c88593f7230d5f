// SPDX-License-Identifier: GPL-3.0-or-later
// The page-to-native bridge protocol, written once for every web-view toolkit.
//
// Pages reach the bridge as `window.wrenfold`: `wrenfold.some_method(a, b)` gives a promise of the
// method's JSON result. The page script sends each call as the JSON text {"id", "method", "args"};
// the native side runs the method on a worker and answers {"id", "result"} or, when the method
// throws, {"id", "error": message}, which rejects the promise with an Error of that message. A
// toolkit only carries the texts: it supplies the page's send function and hands the answer back,
// either as the value of the promise that send returned or by calling window.__wrenfoldReply(text).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/toolkit.h"
#include "support/worker_pool.h"

namespace wf::support::bridge {

// The name of the page's object, and of the message channel where a toolkit names one.
inline constexpr const char* NAME = "wrenfold";

// The script to inject at document start. `send` is a JavaScript expression for a function that
// takes the text of one call; it may return a promise of the answer's text.
std::string page_script(std::string_view send);

// Runs one call and gives the answer's text. Never throws: a malformed call, an unknown method and
// a method that throws all become an error answer.
std::string dispatch(const platform::Bridge& bridge, std::string_view message);

// dispatch on a worker of the pool; `answer` receives the answer's text on that worker.
void dispatch_on(WorkerPool& pool, std::shared_ptr<const platform::Bridge> bridge, std::string message,
                 std::function<void(std::string answer)> answer);

}  // namespace wf::support::bridge
