// SPDX-License-Identifier: GPL-3.0-or-later
// wrenfold-diff ORIGINAL_FILE CORRECTED_FILE: prints the word diff's opcodes of the two files' texts
// as one JSON array of [tag, i1, i2, j1, j2] arrays.
// wrenfold-diff --fuzz-inputs FILE...: the same, one line per file, each file read as the word diff's
// fuzz target reads it: the original, a NUL byte, the corrected text.
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "correction/word_diff.h"

namespace {

bool read_all(const char* path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

void print_opcodes(std::string_view original, std::string_view corrected) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& op : wf::word_diff::word_diff(original, corrected))
    out.push_back({wf::word_diff::tag_name(op.tag), op.i1, op.i2, op.j1, op.j2});
  std::cout << out.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--fuzz-inputs") {
    for (int k = 2; k < argc; ++k) {
      std::string data;
      if (!read_all(argv[k], data)) {
        std::cerr << "wrenfold-diff: cannot read " << argv[k] << "\n";
        return 1;
      }
      const std::string_view text(data);
      const std::size_t nul = text.find('\0');
      if (nul == std::string_view::npos)
        print_opcodes(text, {});
      else
        print_opcodes(text.substr(0, nul), text.substr(nul + 1));
    }
    return std::cout.good() ? 0 : 1;
  }
  if (argc != 3) {
    std::cerr << "usage: wrenfold-diff ORIGINAL_FILE CORRECTED_FILE\n";
    return 2;
  }
  std::string original, corrected;
  for (auto [path, text] : {std::pair{argv[1], &original}, {argv[2], &corrected}}) {
    if (!read_all(path, *text)) {
      std::cerr << "wrenfold-diff: cannot read " << path << "\n";
      return 1;
    }
  }
  print_opcodes(original, corrected);
  return std::cout.good() ? 0 : 1;
}
