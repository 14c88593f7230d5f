// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/config.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#ifndef WRENFOLD_DEFAULT_SUPABASE_URL
#define WRENFOLD_DEFAULT_SUPABASE_URL "http://127.0.0.1:54321"
#endif
#ifndef WRENFOLD_DEFAULT_ANON_KEY
#define WRENFOLD_DEFAULT_ANON_KEY ""
#endif
#ifndef WRENFOLD_UPDATE_HOST
#define WRENFOLD_UPDATE_HOST "http://127.0.0.1:54321"
#endif
#ifndef WRENFOLD_WEBSITE
#define WRENFOLD_WEBSITE "http://127.0.0.1:54321"
#endif

namespace wf::config {
namespace {

// Gathers settings from environment variables, compiled-in defaults and fixed addresses into one
// Values object kept for the process. The first call of values() builds it from the environment,
// unless replace() has already supplied one, and both do so under the same mutex.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

std::mutex g_mutex;
std::unique_ptr<Values> g_values;

}  // namespace

std::string default_anon_key() {
  return WRENFOLD_DEFAULT_ANON_KEY;
}

Values from_environment() {
  Values v;
  v.SUPABASE_URL = env_or("SUPABASE_URL", WRENFOLD_DEFAULT_SUPABASE_URL);
  v.SUPABASE_ANON_KEY = env_or("SUPABASE_ANON_KEY", WRENFOLD_DEFAULT_ANON_KEY);
  // Built from the value read two lines above, so it follows an overridden SUPABASE_URL and must
  // stay after that assignment.
  v.WRENFOLD_API_BASE = v.SUPABASE_URL + "/functions/v1";
  v.LLM_MODEL = env_or("LLM_MODEL", "google/gemini-2.5-flash");
  v.AUDIO_MODEL = env_or("AUDIO_MODEL", "openai/gpt-audio-mini");
  v.TTS_VOICE = env_or("TTS_VOICE", "alloy");
  v.HOTKEY_CHECK = env_or("HOTKEY_CHECK", "ctrl+alt+d");
  v.HOTKEY_VOICE = env_or("HOTKEY_VOICE", "ctrl+alt+v");
  v.UPDATE_CHECK_URL = std::string(WRENFOLD_UPDATE_HOST) + UPDATE_CHECK_PATH;
  v.WEBSITE_URL = WRENFOLD_WEBSITE;
  return v;
}

const Values& values() {
  std::lock_guard lock(g_mutex);
  if (!g_values) g_values = std::make_unique<Values>(from_environment());
  // The reference leaves the lock behind: the mutex covers the creation, not what callers read
  // afterwards.
  return *g_values;
}

void replace(const Values& v) {
  std::lock_guard lock(g_mutex);
  // Assigning into the existing object keeps its address, so references already given out by
  // values() stay valid and show the new contents.
  if (g_values)
    *g_values = v;
  else
    g_values = std::make_unique<Values>(v);
}

}  // namespace wf::config
