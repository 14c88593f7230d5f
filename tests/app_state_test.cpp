// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/app_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/config.h"
#include "support/capture.h"
#include "support/nested_json.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using wf::app_state::Store;
using wf::test::OutputCapture;
using wf::test::read_file;
using wf::test::ScopedEnv;
using wf::test::TempDir;
using wf::test::write_file;

namespace {

// A store whose data folder is a fresh temporary APPDATA.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override { wf::app_state::use_store(wf::app_state::make_store()); }
  Store& store() { return *wf::app_state::store(); }
  fs::path path() { return store().settings_path(); }
  // Loads and gives what was logged.
  std::string load() {
    OutputCapture out;
    wf::app_state::load();
    return out.text();
  }
  std::string save() {
    OutputCapture out;
    wf::app_state::save();
    return out.text();
  }
  const std::string& default_check() { return wf::config::values().HOTKEY_CHECK; }
  const std::string& default_voice() { return wf::config::values().HOTKEY_VOICE; }
  std::string file_as_defaults_with_mode(const std::string& mode_json) {
    return "{\n  \"correction_mode\": " + mode_json +
           ",\n  \"voice_auto_fix\": true,\n  \"hotkey_check\": " + nlohmann::json(default_check()).dump() +
           ",\n  \"hotkey_voice\": " + nlohmann::json(default_voice()).dump() + "\n}";
  }

  // Must stay declared before env_, whose initializer uses this path. Destruction runs in reverse,
  // so the variable's guard goes before the folder does.
  TempDir appdata_;
  ScopedEnv env_{"APPDATA", appdata_.str().c_str()};
};

}  // namespace

TEST_F(AppStateTest, PathIsInTheDataFolderWhichExists) {
  EXPECT_EQ(path(), appdata_.path() / "Wrenfold" / "settings.json");
  EXPECT_TRUE(fs::is_directory(appdata_.path() / "Wrenfold"));
}

TEST_F(AppStateTest, NoFileGivesDefaultsSilentlyAndTheFirstSaveCreatesIt) {
  // A missing file is the normal first start, so it logs nothing, unlike a file that exists but
  // can't be used.
  EXPECT_EQ(load(), "");
  EXPECT_EQ(store().correction_mode(), "confirm");
  EXPECT_TRUE(store().voice_auto_fix());
  EXPECT_EQ(store().hotkey_check(), default_check());
  EXPECT_EQ(store().hotkey_voice(), default_voice());
  // Loading alone must not create the file; only the save below does.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(save(), "");
  EXPECT_EQ(read_file(path()), file_as_defaults_with_mode("\"confirm\""));
}

TEST_F(AppStateTest, LoadTakesKnownMembersAndSaveWritesAllFour) {
  struct Case {
    const char* name;
    std::string content;
    std::string mode;        // correction_mode() after load
    std::string saved_mode;  // how the next save writes it
  };
  const Case cases[] = {
      {"empty object", "{}", "confirm", "\"confirm\""},
      {"only the mode", R"({"correction_mode": "auto"})", "auto", "\"auto\""},
      {"unknown member", R"({"theme": "dark", "correction_mode": "auto"})", "auto", "\"auto\""},
      {"capitals held", R"({"correction_mode": "AUTO"})", "AUTO", "\"AUTO\""},
      {"byte order mark", "\xEF\xBB\xBF{\"correction_mode\": \"auto\"}", "auto", "\"auto\""},
      {"raw non-ASCII", "{\"correction_mode\": \"r\xC3\xA1pido\"}", "r\xC3\xA1pido", "\"r\\u00e1pido\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wf::app_state::use_store(wf::app_state::make_store());
    write_file(path(), c.content);
    EXPECT_EQ(load(), "[Penmoor] Loaded settings from " + path().string() + "\n");
    EXPECT_EQ(store().correction_mode(), c.mode);
    EXPECT_TRUE(store().voice_auto_fix());
    EXPECT_EQ(store().hotkey_check(), default_check());
    EXPECT_EQ(save(), "");
    EXPECT_EQ(read_file(path()), file_as_defaults_with_mode(c.saved_mode));
  }
}

TEST_F(AppStateTest, UnreadableFileKeepsEveryDefaultAndStaysUntilTheNextSave) {
  struct Case {
    const char* name;
    std::string content;
    std::string reason;  // part of the logged error
  };
  const Case cases[] = {
      {"not JSON", "correction_mode = auto", "parse error"},
      {"empty file", "", "parse error"},
      {"top-level list", R"(["auto", false])", "the top level is not a JSON object"},
      {"top-level text", R"("auto")", "the top level is not a JSON object"},
      {"valid start, broken end", R"({"correction_mode": "auto", "voice_auto_fix": })", "parse error"},
      {"trailing garbage", R"({"correction_mode": "auto"} x)", "parse error"},
      {"hotkey nested 60,000 levels", "{\"hotkey_check\": " + wf::test::nested_arrays(60000) + "}",
       "nested deeper than 32 levels"},
      {"one level beyond the bound", "{\"hotkey_check\": " + wf::test::nested_arrays(32, "1") + "}",
       "nested deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wf::app_state::use_store(wf::app_state::make_store());
    write_file(path(), c.content);
    std::string log = load();
    EXPECT_TRUE(log.starts_with("[Penmoor] Could not load settings (")) << log;
    EXPECT_TRUE(log.ends_with(") \u2014 using defaults.\n")) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(store().correction_mode(), "confirm");
    EXPECT_TRUE(store().voice_auto_fix());
    EXPECT_EQ(read_file(path()), c.content);
    store().set_voice_auto_fix(false);
    save();
    EXPECT_EQ(nlohmann::json::parse(read_file(path())).at("voice_auto_fix"), false);
  }
}

TEST_F(AppStateTest, NestingUpToTheBoundIsHeldAndWrittenBack) {
  // The top-level object is the first of the 32 levels. Brackets inside strings do not count.
  const std::string held = wf::test::nested_arrays(31, "\"[[[[\"");
  write_file(path(), "{\"hotkey_check\": " + held + ", \"hotkey_voice\": \"" + std::string(40, '[') + "\"}");
  EXPECT_EQ(load(), "[Penmoor] Loaded settings from " + path().string() + "\n");
  EXPECT_EQ(store().hotkey_check(), held);
  EXPECT_EQ(store().hotkey_voice(), std::string(40, '['));
  save();
  EXPECT_EQ(nlohmann::json::parse(read_file(path())).at("hotkey_check"), nlohmann::json::parse(held));
}

TEST_F(AppStateTest, SettingsFileThatIsAFolderIsReportedNotFatal) {
  fs::create_directory(path());
  std::string log = load();
  EXPECT_TRUE(log.starts_with("[Penmoor] Could not load settings (")) << log;
  EXPECT_EQ(store().correction_mode(), "confirm");
}

TEST_F(AppStateTest, WrongTypesAreHeldAndWrittenBackUnchanged) {
  // Laid out just as a save formats it, so the text can be compared unchanged after the round
  // trip. "b" stands before "a" to show that member order is kept and not sorted.
  const std::string content =
      "{\n  \"correction_mode\": 5,\n  \"voice_auto_fix\": \"yes\",\n  \"hotkey_check\": null,\n"
      "  \"hotkey_voice\": [\n    \"ctrl\",\n    {\n      \"b\": 1.5,\n      \"a\": []\n    }\n  ]\n}";
  write_file(path(), content);
  load();
  // A value that is no string reads as its compact JSON text: the number 5 gives "5" and null
  // gives "null".
  EXPECT_EQ(store().correction_mode(), "5");
  EXPECT_TRUE(store().voice_auto_fix());
  EXPECT_EQ(store().hotkey_check(), "null");
  EXPECT_EQ(store().hotkey_voice(), R"(["ctrl",{"b":1.5,"a":[]}])");
  // Overwrites the file after loading, so the old content can only come back from what the store
  // holds in memory.
  write_file(path(), "{}");
  save();
  EXPECT_EQ(read_file(path()), content);
  // A typed change replaces the held value.
  store().set_correction_mode("auto");
  save();
  EXPECT_EQ(nlohmann::json::parse(read_file(path())).at("correction_mode"), "auto");
}

TEST_F(AppStateTest, VoiceAutoFixReadsAsJsonTruth) {
  const std::pair<const char*, bool> cases[] = {
      {"false", false}, {"null", false},  {"0", false},   {"0.0", false},      {"\"\"", false},
      {"[]", false},    {"{}", false},    {"true", true}, {"1", true},         {"-2", true},
      {"0.5", true},    {"\"no\"", true}, {"[0]", true},  {"{\"a\": 0}", true}};
  for (const auto& [json, truth] : cases) {
    SCOPED_TRACE(json);
    wf::app_state::use_store(wf::app_state::make_store());
    write_file(path(), std::string("{\"voice_auto_fix\": ") + json + "}");
    load();
    EXPECT_EQ(store().voice_auto_fix(), truth);
  }
}

TEST_F(AppStateTest, FileIsAsciiWithLowerCaseEscapesAndNoFinalLineEnd) {
  store().set_correction_mode("auto");
  store().set_voice_auto_fix(false);
  store().set_hotkey_check("ctrl+alt+\xC3\xA4");                        // U+00E4
  store().set_hotkey_voice("\xF0\x9F\x98\x80\t\"\\/\x01\xE2\x80\x94");  // U+1F600, controls, U+2014
  save();
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"correction_mode\": \"auto\",\n"
            "  \"voice_auto_fix\": false,\n"
            "  \"hotkey_check\": \"ctrl+alt+\\u00e4\",\n"
            "  \"hotkey_voice\": \"\\ud83d\\ude00\\t\\\"\\\\/\\u0001\\u2014\"\n"
            "}");
  // And it reads back as written.
  wf::app_state::use_store(wf::app_state::make_store());
  load();
  EXPECT_EQ(store().hotkey_voice(), "\xF0\x9F\x98\x80\t\"\\/\x01\xE2\x80\x94");
  EXPECT_FALSE(store().voice_auto_fix());
}

TEST_F(AppStateTest, FailedSaveIsLoggedToldAndTheValueOnDiskComesBack) {
  store().set_correction_mode("confirm");
  store().save();
  const std::string before = read_file(path());
  const fs::path folder = path().parent_path();
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::function<void()> repair;
  };
  const Case cases[] = {
      // Root may write anywhere, so a read-only folder only fails for other users.
      {"read-only folder", [&] { fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec); },
       [&] { fs::permissions(folder, fs::perms::owner_all); }},
      {"settings file is a folder",
       [&] {
         fs::remove(path());
         fs::create_directories(path() / "inside");
       },
       [&] {
         fs::remove_all(path());
         write_file(path(), before);
       }},
  };
  std::vector<std::string> told;
  store().set_on_save_failed([&told](const std::string& message) { told.push_back(message); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "read-only folder" && ::geteuid() == 0) continue;
    told.clear();
    c.break_it();
    store().set_correction_mode("auto");
    store().set_voice_auto_fix(false);
    std::string log = save();
    c.repair();
    EXPECT_TRUE(log.starts_with("[Penmoor] Could not save settings: ")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // What the menus show is what the next start reads: the file's values, and the user is told.
    EXPECT_EQ(store().correction_mode(), "confirm");
    EXPECT_TRUE(store().voice_auto_fix());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with("Wrenfold could not save your settings (")) << told[0];
    EXPECT_EQ(read_file(path()), before);
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(entry.path(), path());
  }
  store().set_on_save_failed({});
}

TEST_F(AppStateTest, ConcurrentChangesAndSavesNeverTearTheFile) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 150;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  // Filled completely before any thread starts and only read afterwards, so the reader threads can
  // search them without a lock.
  std::set<std::string> modes, checks;
  for (int w = 0; w < kWriters; ++w)
    for (int r = 0; r < kRounds; ++r) {
      modes.insert("mode-" + std::to_string(w) + "-" + std::to_string(r));
      checks.insert("ctrl+alt+" + std::to_string(w) + "-" + std::to_string(r));
    }
  // The file must exist before file_reader starts, or its first read could count as torn.
  store().save();
  // A reader of the file sees either an old file or a new one, always whole.
  std::thread file_reader([&] {
    while (writing) {
      try {
        auto j = nlohmann::json::parse(read_file(path()));
        if (j.size() != 4) ++torn;
      } catch (...) {
        // A parse or read failure counts as torn; an exception leaving the thread function would
        // end the whole process.
        ++torn;
      }
      ++reads;
    }
  });
  // Readers of the store see whole values.
  std::thread value_reader([&] {
    while (writing) {
      std::string m = store().correction_mode();
      std::string k = store().hotkey_check();
      // Each value is checked by itself. The two getters are separate calls, so the mode and the
      // hotkey may rightly come from different rounds or writers.
      if ((m != "confirm" && !modes.count(m)) || (k != default_check() && !checks.count(k))) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string tag = std::to_string(w) + "-" + std::to_string(r);
        store().set_correction_mode("mode-" + tag);
        store().set_hotkey_check("ctrl+alt+" + tag);
        store().set_voice_auto_fix(r % 2 == 0);
        store().save();
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so both readers stay active during all the saves. Their
  // loops end on this flag, so it must come before their joins.
  writing = false;
  file_reader.join();
  value_reader.join();
  EXPECT_EQ(torn, 0);
  // Guards against a pass in which the file was never read.
  EXPECT_GT(reads, 0);
  // The last save to finish wrote the values as they stand now.
  auto j = nlohmann::json::parse(read_file(path()));
  // Every writer saves after its own changes, so the file must end up matching the store. It would
  // not if a save holding older values could replace the file after a newer one.
  EXPECT_EQ(j.at("correction_mode"), store().correction_mode());
  EXPECT_EQ(j.at("hotkey_check"), store().hotkey_check());
  EXPECT_EQ(j.at("voice_auto_fix"), store().voice_auto_fix());
}

TEST_F(AppStateTest, HookIsHeldAndNotCalledBySave) {
  int calls = 0;
  // With no hook set, the getter gives something that tests as false, so callers can check before
  // calling it.
  EXPECT_FALSE(store().on_hotkeys_changed());
  store().set_on_hotkeys_changed([&] { ++calls; });
  store().set_hotkey_check("ctrl+alt+k");
  store().save();
  EXPECT_EQ(calls, 0);
  store().on_hotkeys_changed()();
  EXPECT_EQ(calls, 1);
}

TEST_F(AppStateTest, ProcessStoreKeepsItsPathWhenTheDataFolderMoves) {
  const fs::path first = path();
  TempDir elsewhere;
  ScopedEnv moved("APPDATA", elsewhere.str().c_str());
  EXPECT_EQ(path(), first);
  wf::app_state::use_store(wf::app_state::make_store());
  EXPECT_EQ(path(), elsewhere.path() / "Wrenfold" / "settings.json");
}

TEST_F(AppStateTest, PlantedTemporaryFileSymlinkRedirectsNothing) {
  // Someone who can write to the data folder plants settings.json.tmp (the name an earlier version
  // wrote through) pointing at a file of the user's; a save must not overwrite that file.
  const fs::path victim = appdata_.path() / "victim.txt";
  write_file(victim, "keep me");
  fs::path planted = path();
  // Appends to the file name itself, giving settings.json.tmp, where /= would add a path
  // component.
  planted += ".tmp";
  fs::create_symlink(victim, planted);
  store().set_correction_mode("auto");
  save();
  EXPECT_EQ(read_file(victim), "keep me");
  // The link must survive too: a save neither writes through it nor replaces it.
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(nlohmann::json::parse(read_file(path())).at("correction_mode"), "auto");
}

TEST_F(AppStateTest, SettingsFileThatIsNoRegularFileIsReportedWithoutWaiting) {
  // A FIFO with no writer would block a plain open; a file beyond the size limit is not ours.
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }},
      {"huge file",
       [&] {
         write_file(path(), "{");
         // Grows the file to 64 MiB by adding zero bytes, without the test having to build that
         // much text.
         fs::resize_file(path(), 64 * 1024 * 1024);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case made; on the first pass there is nothing to remove, which is
    // no error.
    fs::remove(path());
    // An ASSERT that fails inside make() leaves only that lambda, so the loop still goes on to the
    // load.
    c.make();
    std::string log = load();
    EXPECT_TRUE(log.starts_with("[Penmoor] Could not load settings (")) << log;
    EXPECT_EQ(store().correction_mode(), "confirm");
  }
  fs::remove(path());
}
