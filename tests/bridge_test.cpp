// SPDX-License-Identifier: GPL-3.0-or-later
// The bridge protocol's native half: each call answered by id with its result or its error.
#include "support/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

using nlohmann::json;
namespace bridge = wf::support::bridge;

namespace {

// One method for each way a call can end: a value, null, its own arguments, an error with text, an
// error with empty text, a thrown int that is no std::exception, and a string that is not valid
// UTF-8.
wf::platform::Bridge sample() {
  return {
      {"add", [](const json& args) { return json(args.at(0).get<int>() + args.at(1).get<int>()); }},
      {"nothing", [](const json&) { return json(); }},
      {"args", [](const json& args) { return args; }},
      {"refuse", [](const json&) -> json { throw std::runtime_error("Wrong password."); }},
      {"silent", [](const json&) -> json { throw std::runtime_error(""); }},
      {"odd", [](const json&) -> json { throw 42; }},
      {"bad_utf8", [](const json&) { return json(std::string("a\xff")); }},
  };
}

TEST(BridgeDispatch, AnswersEachCallByIdWithItsResultOrError) {
  struct Case {
    const char* name;
    std::string call;
    json answer;
  };
  const Case cases[] = {
      {"result", R"({"id": 7, "method": "add", "args": [2, 3]})", {{"id", 7}, {"result", 5}}},
      {"no result", R"({"id": 8, "method": "nothing", "args": []})", {{"id", 8}, {"result", nullptr}}},
      {"no args given", R"({"id": 9, "method": "args"})", {{"id", 9}, {"result", json::array()}}},
      {"thrown error",
       R"({"id": 1, "method": "refuse", "args": []})",
       {{"id", 1}, {"error", "Wrong password."}}},
      {"error without text",
       R"({"id": 2, "method": "silent"})",
       {{"id", 2}, {"error", "bridge call failed"}}},
      {"not an exception", R"({"id": 3, "method": "odd"})", {{"id", 3}, {"error", "bridge call failed"}}},
      {"unknown method",
       R"({"id": 4, "method": "format_disk"})",
       {{"id", 4}, {"error", "no bridge method format_disk"}}},
      {"invalid UTF-8 replaced",
       R"({"id": 5, "method": "bad_utf8"})",
       {{"id", 5}, {"result", "a\xef\xbf\xbd"}}},
  };
  const auto b = sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is parsed before it is compared, so key order and spacing do not matter. In the
    // last row the byte 0xff has to come back as U+FFFD (ef bf bd), since the JSON library by
    // default throws when it dumps invalid UTF-8.
    EXPECT_EQ(json::parse(bridge::dispatch(b, c.call)), c.answer);
  }
}

TEST(BridgeDispatch, MalformedCallsBecomeErrorsNotCrashes) {
  const auto b = sample();
  // In turn: empty text, text that is not JSON, JSON that is not an object, a missing method, a
  // method that is not a string, and an object cut off in the middle.
  for (const char* call : {"", "not json", "[]", "42", R"({"id": 6})", R"({"id": 6, "method": 5})",
                           R"({"id": 6, "method": "args", "args": 3, "x": )"}) {
    SCOPED_TRACE(call);
    const json answer = json::parse(bridge::dispatch(b, call));
    EXPECT_TRUE(answer.contains("error")) << answer;
    EXPECT_FALSE(answer.contains("result")) << answer;
  }
  // The id is kept whenever the call has one.
  EXPECT_EQ(json::parse(bridge::dispatch(b, R"({"id": "x", "method": 5})")).at("id"), "x");
}

TEST(BridgeDispatch, RunsOnAWorkerOfThePool) {
  auto pool = std::make_shared<wf::support::WorkerPool>();
  auto b = std::make_shared<const wf::platform::Bridge>(wf::platform::Bridge{
      {"where", [](const json&) { return json(std::hash<std::thread::id>{}(std::this_thread::get_id())); }}});
  std::promise<std::string> answer;
  // The callback writes to a promise on this stack frame, so the test must wait for the answer
  // below before it returns.
  bridge::dispatch_on(*pool, b, R"({"id": 1, "method": "where"})",
                      [&](std::string text) { answer.set_value(std::move(text)); });
  const json got = json::parse(answer.get_future().get());
  // The method reports the hash of the thread it ran on. A hash equal to this thread's would mean
  // the call ran inline and blocked its caller.
  EXPECT_NE(got.at("result").get<std::size_t>(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

TEST(BridgePageScript, CarriesTheToolkitsSendFunction) {
  // The argument is JavaScript source, not a name: it is pasted as the value of send, so it must
  // be a complete expression that takes the text.
  const std::string script = bridge::page_script("(text) => myChannel.post(text)");
  EXPECT_NE(script.find("const send = (text) => myChannel.post(text);"), std::string::npos);
  EXPECT_NE(script.find("window.wrenfold = new Proxy"), std::string::npos);
  EXPECT_NE(script.find("__wrenfoldReply"), std::string::npos);
}

}  // namespace
