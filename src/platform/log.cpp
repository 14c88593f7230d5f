#include "platform/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace wf::log {
namespace {

std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

// Standard output is a text stream, so "\n" becomes the platform's line end.
constexpr const char* kLineEnd = "\n";

void write(std::FILE* f, std::string_view text) {
  std::lock_guard lock(out_mutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void line(std::string_view message) {
  std::string s(message);
  s += kLineEnd;
  write(stdout, s);
}

void wrenfold(std::string_view message) {
  line(std::string("[Wrenfold] ").append(message));
}

void penmoor(std::string_view message) {
  line(std::string("[Penmoor] ").append(message));
}

void error_text(std::string_view text) {
  write(stderr, text);
}

}  // namespace wf::log
