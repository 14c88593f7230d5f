// wrenfold-diff ORIGINAL_FILE CORRECTED_FILE: prints the word diff's opcodes of the two files' texts
// as one JSON array of [tag, i1, i2, j1, j2] arrays.
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "correction/word_diff.h"

namespace {

bool read_all(const char* path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

}  // namespace

int main(int argc, char** argv) {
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
  nlohmann::json out = nlohmann::json::array();
  for (const auto& op : wf::word_diff::word_diff(original, corrected))
    out.push_back({op.tag, op.i1, op.i2, op.j1, op.j2});
  std::cout << out.dump() << "\n";
  return std::cout.good() ? 0 : 1;
}
