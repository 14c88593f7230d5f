// SPDX-License-Identifier: GPL-3.0-or-later
// The app's side of the card-window protocol against a stand-in card process (a script on the
// other end of the connection) that answers the first request with a malformed message: the app
// must treat that process as ended (the request fails, the process is stopped) instead of leaving
// the request waiting for ever.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "desktop/gtk_env.h"
#include "platform/linux/card_app_side.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using wf::platform::WindowError;

// Reads the first request from descriptor 3, writes its pid, answers with MESSAGE (ID replaced by
// the request's id) and then stays, as a hung process would.
constexpr const char* kStandIn = R"(#!/usr/bin/env python3
import json, os, sys, time
buf = b''
while b'\n' not in buf:
    chunk = os.read(3, 65536)
    if not chunk:
        sys.exit(0)
    buf += chunk
request = json.loads(buf.split(b'\n')[0])
with open(sys.argv[0] + '.pid', 'w') as f:
    f.write(str(os.getpid()))
message = open(sys.argv[0] + '.message').read().replace('ID', str(request['id']))
os.write(3, message.encode() + b'\n')
time.sleep(60)
)";

struct Malformed {
  const char* name;
  const char* message;
};

const Malformed kMalformed[] = {
    {"reply id as text", R"({"reply": "ID", "ok": true})"},
    {"reply id as fraction", R"({"reply": 1.5, "ok": true})"},
    {"negative reply id", R"({"reply": -1})"},
    {"reply id given twice", R"({"reply": ID, "reply": ID, "ok": true})"},
    {"error that is no text", R"({"reply": ID, "error": {"a": 1}})"},
    {"event that is no text", R"({"event": 5})"},
    {"closed with a text window", R"({"event": "closed", "win": "1"})"},
    {"call with a text call id", R"({"event": "call", "win": 1, "call": "x", "method": "m", "args": []})"},
    {"call with args not a list", R"({"event": "call", "win": 1, "call": 2, "method": "m", "args": 3})"},
    {"shown with a number title", R"({"event": "shown", "title": 7})"},
    {"duplicate key deep inside", R"({"reply": ID, "ok": {"x": 1, "x": 2}})"},
    {"not an object", R"([1, 2, 3])"},
    {"not JSON", R"({"reply": ID,)"},
};

class CardProtocol : public ::testing::TestWithParam<Malformed> {};

TEST_P(CardProtocol, AMalformedMessageEndsTheProcessAndFailsTheRequest) {
  wf::test::TempDir dir;
  const auto program = dir.path() / "stand-in-cards";
  std::ofstream(program) << kStandIn;
  std::ofstream(program.string() + ".message") << GetParam().message;
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  auto toolkit = std::make_shared<wf::platform::linux_os::CardProcessToolkit>(program, 200ms);
  wf::platform::WindowSpec spec;
  spec.title = "card";
  spec.html = "<p>card</p>";
  spec.width = 100;
  spec.height = 100;
  auto created = std::async(std::launch::async, [&] { return toolkit->create_window(spec, {}); });
  ASSERT_EQ(created.wait_for(10s), std::future_status::ready) << "the request waits for ever";
  EXPECT_THROW(created.get(), WindowError);

  int pid = 0;
  std::ifstream(program.string() + ".pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wf::test::wait_until([pid] { return kill(pid, 0) != 0; }, 10s))
      << "the process is still running";
  EXPECT_EQ(toolkit->card_process_pid(), 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, CardProtocol, ::testing::ValuesIn(kMalformed), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
