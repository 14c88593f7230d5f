// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "storage/config.h"
#include "storage/paths.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using wf::test::ScopedEnv;
using wf::test::TempDir;

// A null value makes ScopedEnv remove the variable, so settings on the machine running the test
// cannot decide the result. The next test uses an empty string, which is a different case.
TEST(Config, DefaultsWhenVariablesAbsent) {
  ScopedEnv a("SUPABASE_URL", nullptr), b("HOTKEY_CHECK", nullptr), c("TTS_VOICE", nullptr),
      d("LLM_MODEL", nullptr), e("AUDIO_MODEL", nullptr), f("HOTKEY_VOICE", nullptr);
  auto v = wf::config::from_environment();
  EXPECT_EQ(v.HOTKEY_CHECK, "ctrl+alt+d");
  EXPECT_EQ(v.HOTKEY_VOICE, "ctrl+alt+v");
  EXPECT_EQ(v.TTS_VOICE, "alloy");
  EXPECT_EQ(v.LLM_MODEL, "google/gemini-2.5-flash");
  EXPECT_EQ(v.AUDIO_MODEL, "openai/gpt-audio-mini");
  // Compared with the URL of the same result, not a literal, so the rule holds whatever the
  // default URL is.
  EXPECT_EQ(v.WRENFOLD_API_BASE, v.SUPABASE_URL + "/functions/v1");
  EXPECT_EQ(v.SUPABASE_ANON_KEY.size(), 208u);
}

// Absence alone selects a default. A variable that is set to nothing counts as a choice, so
// "ctrl+alt+d" must not come back here.
TEST(Config, PresentButEmptyReplacesDefault) {
  ScopedEnv a("HOTKEY_CHECK", "");
  EXPECT_EQ(wf::config::from_environment().HOTKEY_CHECK, "");
}

TEST(Config, UpdateUrlDoesNotFollowBackend) {
  // Read before the override below, so it records the address that the changed backend must leave
  // alone.
  std::string before = wf::config::from_environment().UPDATE_CHECK_URL;
  ScopedEnv a("SUPABASE_URL", "http://127.0.0.1:9");
  auto v = wf::config::from_environment();
  EXPECT_EQ(v.SUPABASE_URL, "http://127.0.0.1:9");
  EXPECT_EQ(v.WRENFOLD_API_BASE, "http://127.0.0.1:9/functions/v1");
  EXPECT_EQ(v.UPDATE_CHECK_URL, before);
  EXPECT_TRUE(v.UPDATE_CHECK_URL.ends_with("/storage/v1/object/public/Wrenfold/latest.json"));
}

// A non-empty APPDATA wins over HOME, and "Wrenfold" is appended to whichever is used.
TEST(Paths, DataDirFromAppdataOrHome) {
  TempDir appdata, home;
  {
    ScopedEnv a("APPDATA", appdata.str().c_str()), h("HOME", home.str().c_str());
    EXPECT_EQ(wf::paths::get_app_data_dir(), (appdata.path() / "Wrenfold").string());
    // The temporary folder starts without this subfolder, so the lookup itself must have created
    // it.
    EXPECT_TRUE(std::filesystem::is_directory(appdata.path() / "Wrenfold"));
  }
  // The cast gives both list elements the type const char*; a bare nullptr would stop the loop's
  // type deduction. Null and empty must both fall through to HOME.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv a("APPDATA", value), h("HOME", home.str().c_str());
    EXPECT_EQ(wf::paths::get_app_data_dir(), (home.path() / "Wrenfold").string());
  }
}

TEST(Paths, SingleInstanceLockIsOnePerUser) {
  // Names of the test's own keep parallel test runs apart.
  const std::string name = "wrenfold-test-" + std::to_string(::getpid());
  wf::test::TempDir mine, theirs, data;
  ::chmod(mine.path().c_str(), 0700);
  ::chmod(theirs.path().c_str(), 0700);
  ScopedEnv a("APPDATA", data.str().c_str());
  {
    ScopedEnv r("XDG_RUNTIME_DIR", mine.str().c_str());
    ASSERT_TRUE(wf::paths::acquire_single_instance_lock(name));
    // The refusal comes within one process, so the lock must stay held after the first call has
    // returned.
    EXPECT_FALSE(wf::paths::acquire_single_instance_lock(name));  // a second start of this user
    EXPECT_TRUE(std::filesystem::exists(mine.path() / (name + ".lock")));
  }
  {
    // Another user's session (another runtime folder): not an instance of this user's.
    ScopedEnv r("XDG_RUNTIME_DIR", theirs.str().c_str());
    EXPECT_TRUE(wf::paths::acquire_single_instance_lock(name));
  }
  {
    // No usable runtime folder: the lock lies in the data folder.
    ScopedEnv r("XDG_RUNTIME_DIR", "relative/runtime");
    // A relative path is not accepted as a runtime folder, although the variable is set.
    EXPECT_TRUE(wf::paths::acquire_single_instance_lock(name));
    EXPECT_TRUE(std::filesystem::exists(data.path() / "Wrenfold" / (name + ".lock")));
    EXPECT_FALSE(wf::paths::acquire_single_instance_lock(name));
  }
  // Any program on the port the lock once used changes nothing.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(51737);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port may already be taken on this machine. The result is kept so that the check below is
  // skipped then, not failed.
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0;
  {
    // The name is already locked in the three earlier folders, so a new folder is needed for a
    // lock that can succeed.
    wf::test::TempDir fresh;
    ::chmod(fresh.path().c_str(), 0700);
    ScopedEnv r("XDG_RUNTIME_DIR", fresh.str().c_str());
    if (bound) {
      EXPECT_TRUE(wf::paths::acquire_single_instance_lock(name));
    }
  }
  ::close(s);
}

TEST(Paths, ResourceBesideExecutable) {
  // The leading part depends on where the test program lies, so just the ending is compared.
  std::string p = wf::paths::resource_path("assets/icon.ico");
  EXPECT_TRUE(p.ends_with("/assets/icon.ico"));
}
