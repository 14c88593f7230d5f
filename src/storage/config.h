// SPDX-License-Identifier: GPL-3.0-or-later
// Configuration: values from the environment with built-in defaults, and fixed constants.
// Read once at process start; never changed during a run.
#pragma once
#include <string>

#include "storage/version.h"  // APP_VERSION

namespace wf::config {

inline constexpr int RECORD_SECONDS = 4;
inline constexpr int SHORT_RECORD_SECONDS = 2;
inline constexpr int MAX_CORRECTION_WORDS = 2000;
inline constexpr int LONG_TEXT_WORD_THRESHOLD = 60;
inline constexpr const char* UPDATE_CHECK_PATH = "/storage/v1/object/public/Wrenfold/latest.json";
inline constexpr const char* DASHBOARD_PATH = "/dashboard.html";

struct Values {
  std::string SUPABASE_URL;
  std::string SUPABASE_ANON_KEY;
  std::string WRENFOLD_API_BASE;  // SUPABASE_URL + "/functions/v1"
  std::string LLM_MODEL;
  std::string AUDIO_MODEL;
  std::string TTS_VOICE;
  std::string HOTKEY_CHECK;
  std::string HOTKEY_VOICE;
  // Fixed: the default backend host's manifest address; does not follow SUPABASE_URL.
  std::string UPDATE_CHECK_URL;
  // Fixed: the product web site, without a trailing slash.
  std::string WEBSITE_URL;
};

// Reads the values from the current environment. A variable that is present replaces the default
// even when it is empty; values are taken as they come.
Values from_environment();

// The anonymous key built in, which SUPABASE_ANON_KEY replaces.
std::string default_anon_key();

// The process-wide values, read from the environment on first use.
const Values& values();

// Replaces the process-wide values. For tests, before any thread that reads them starts.
void replace(const Values& v);

}  // namespace wf::config
