// SPDX-License-Identifier: GPL-3.0-or-later
// The system's backend clients over the WinHTTP client against the fake backend (the Linux
// wrenfold-fake-backend beside Wine, started by the Wine suite with WF_FAKE_BACKEND_URL): sign-in
// with its session file, usage, correction, the streamed voice answer and the update check.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "account/auth.h"
#include "account/errors.h"
#include "account/update_checker.h"
#include "account/usage.h"
#include "correction/llm_correction.h"
#include "platform/services.h"
#include "platform/win32/winhttp_client.h"
#include "storage/config.h"
#include "voice/voice.h"

namespace fs = std::filesystem;

namespace {

// Drives sign-in, correction, usage, voice and the update check through a real WinHTTP client to a
// backend whose address comes from the environment. Before each test SetUp points APPDATA at a new
// folder, then replaces the configured addresses and the HTTP client in the services, which is how
// the calls in the tests reach the fake without being given it. The correction test signs in by
// itself and does not rely on the sign-in test, which ends signed out.
class FakeBackendOverWinHttp : public testing::Test {
 protected:
  void SetUp() override {
    // Copied at once: changing the environment below may move the text getenv points at.
    const char* given = std::getenv("WF_FAKE_BACKEND_URL");
    ASSERT_NE(given, nullptr) << "WF_FAKE_BACKEND_URL is not set";
    const std::string url = given;
    // The letter outside ASCII sends the session file through a wide path; the sign-in test checks
    // that auth.json arrives under exactly this folder.
    folder_ = fs::temp_directory_path() / (L"wf-backend-Zo\u00eb-" + std::to_wstring(GetTickCount64()));
    fs::create_directories(folder_);
    _wputenv_s(L"APPDATA", folder_.c_str());
    // A copy is changed and handed back whole, so settings not named here keep their values.
    auto v = wf::config::values();
    v.SUPABASE_URL = url;
    v.SUPABASE_ANON_KEY = "fake-anon-key";
    v.WRENFOLD_API_BASE = url + "/functions/v1";
    v.UPDATE_CHECK_URL = url + "/storage/v1/object/public/Wrenfold/latest.json";
    wf::config::replace(v);
    wf::platform::services().http = std::make_shared<wf::platform::win32::WinHttpClient>();
  }
  void TearDown() override {
    std::error_code ec;
    // With an error_code the removal does not throw, so a file that cannot be deleted does not
    // fail the test.
    fs::remove_all(folder_, ec);
  }
  fs::path folder_;
};

}  // namespace

TEST_F(FakeBackendOverWinHttp, SignInKeepsTheSessionInTheWideDataFolder) {
  // The wrong password comes first, so the next check shows that a refused attempt leaves nobody
  // signed in.
  EXPECT_THROW(wf::auth::sign_in("reader@example.com", "wrong"), wf::AuthError);
  EXPECT_FALSE(wf::auth::is_signed_in());
  wf::auth::sign_in("reader@example.com", "correct-horse");
  EXPECT_TRUE(fs::exists(folder_ / "Wrenfold" / "auth.json"));
  EXPECT_TRUE(wf::auth::is_signed_in());
  EXPECT_EQ(wf::auth::get_current_email(), "reader@example.com");
  wf::auth::sign_out();
  EXPECT_FALSE(wf::auth::is_signed_in());
}

TEST_F(FakeBackendOverWinHttp, CorrectionUsageAndTheStreamedVoiceAnswer) {
  wf::auth::sign_in("reader@example.com", "correct-horse");
  EXPECT_EQ(wf::llm_correction::correct_text("I recieve teh letter."), "I receive the letter.");
  const auto usage = wf::usage::get_remote_usage_data();
  // The message is built only when the check fails, that is when error holds a text, so an empty
  // optional is never dereferenced.
  EXPECT_FALSE(usage.error) << *usage.error;
  EXPECT_EQ(usage.plan, "free");
  EXPECT_EQ(usage.tokens_used, 1234);
  wf::voice::Messages messages = wf::voice::Messages::array();
  messages.push_back({{"role", "user"}, {"content", "Is this right?"}});
  const auto [transcript, pcm] = wf::voice::stream_chat_with_audio(messages);
  EXPECT_EQ(transcript, "Hello there.");
  EXPECT_EQ(pcm.size(), 4800u);
}

TEST_F(FakeBackendOverWinHttp, UpdateCheckReadsTheManifest) {
  const auto update = wf::update_checker::check_for_update();
  EXPECT_TRUE(update.available);
  EXPECT_EQ(update.version, "1.5.0");
  EXPECT_EQ(update.url, "https://example.org/download");
}
