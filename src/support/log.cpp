// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace wf::support::log {
namespace {

std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

// Standard output is a text stream, so "\n" becomes the platform's line end.
constexpr const char* kLineEnd = "\n";

struct Bound {
  std::uintmax_t limit = 0;
  std::uintmax_t written = 0;
  std::function<void()> rotate;
};

Bound& bound() {                                          // guarded by out_mutex()
  static Bound* b = std::make_unique<Bound>().release();  // lives as long as detached threads log
  return *b;
}

void write(std::FILE* f, std::string_view text) {
  std::lock_guard lock(out_mutex());
  Bound& b = bound();
  if (b.rotate && b.written >= b.limit) {
    b.written = 0;
    try {
      b.rotate();
    } catch (...) {
      // The log goes on in the file it had.
    }
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
  b.written += text.size();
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

void set_size_limit(std::uintmax_t limit, std::uintmax_t written, std::function<void()> rotate) {
  std::lock_guard lock(out_mutex());
  Bound& b = bound();
  b.limit = limit;
  b.written = written;
  b.rotate = std::move(rotate);
}

}  // namespace wf::support::log
