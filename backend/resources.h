// SPDX-License-Identifier: GPL-3.0-or-later
// Where the local backend finds the data it reads (the word lists, the language model, the
// recogniser's acoustic model and pronouncing dictionary, espeak-ng's data) and where it keeps its
// own. On Linux the data are the Debian packages' files; on Windows they sit in a folder `backend`
// beside the executable, as the installer lays them out.
#pragma once
#include <filesystem>
#include <string>

namespace wf::local_backend {

struct Resources {
  std::filesystem::path word_lists;      // SCOWL lists (Debian package scowl)
  std::filesystem::path language_model;  // pocketsphinx's US English trigram model (en-us.lm.bin)
  std::filesystem::path acoustic_model;  // pocketsphinx's en-us acoustic model folder
  std::filesystem::path dictionary;      // its pronouncing dictionary (cmudict-en-us.dict)
  std::filesystem::path espeak_data;     // the folder holding espeak-ng-data; empty: espeak-ng's own
};

// The data where this system's installation puts them.
const Resources& default_resources();

// The default data folder: $XDG_DATA_HOME/wrenfold-local-backend (else ~/.local/share/...) on
// Linux, %LOCALAPPDATA%\Wrenfold\backend on Windows.
std::filesystem::path default_data_dir();

// The folder of data the backend builds for itself from the resources and may build again:
// $XDG_CACHE_HOME/wrenfold-local-backend (else ~/.cache/...) on Linux,
// %LOCALAPPDATA%\Wrenfold\backend\cache on Windows.
std::filesystem::path default_cache_dir();

// A path as UTF-8 text (for messages and for libraries that take UTF-8, such as SQLite), and back.
std::string utf8(const std::filesystem::path& p);
std::filesystem::path from_utf8(const std::string& text);

}  // namespace wf::local_backend
