// SPDX-License-Identifier: GPL-3.0-or-later
// Whole files for the Windows tests: read as bytes, written as bytes.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace wf::test {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A temporary folder whose name is not ASCII ("Zoë"), as a user's profile may be; removed with
// everything in it when the object goes.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    static std::atomic<unsigned> made{0};
    path =
        std::filesystem::temp_directory_path() /
        (L"wf-test-Zo\u00eb-" + std::to_wstring(std::chrono::steady_clock::now().time_since_epoch().count()) +
         L"-" + std::to_wstring(++made));
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace wf::test
