// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the fuzz targets: property checks that end the run with a message, a quiet
// standard output (the modules log there), a private data folder, and an HTTP client that gives one
// prepared answer.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/services.h"
#include "support/line_splitter.h"

// A property that does not hold is a finding: the message and the place, then abort so libFuzzer
// saves the input.
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "property failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace wf::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The modules under test log to standard output; the fuzzer reports on standard error.
inline void quiet_stdout() {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    std::fflush(stdout);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

// A fresh folder that APPDATA names, so the data folder lies in it. Kept for the whole run.
inline std::filesystem::path private_data_folder() {
  char tmpl[] = "/tmp/wrenfold-fuzz-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) std::abort();
  ::setenv("APPDATA", dir, 1);
  return std::filesystem::path(dir) / "Wrenfold";
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when the bytes are well-formed UTF-8 (shortest forms, no surrogates).
inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80             ? 1
                      : (b & 0xE0) == 0xC0 ? 2
                      : (b & 0xF0) == 0xE0 ? 3
                      : (b & 0xF8) == 0xF0 ? 4
                                           : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const char32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Answers every request with the prepared response (or fails the transfer when told to), and keeps
// the last request.
class CannedHttp : public platform::HttpClient {
 public:
  platform::HttpResponse answer;
  bool fail = false;
  platform::HttpRequest last;

  platform::HttpResponse send(const platform::HttpRequest& request) override {
    last = request;
    if (fail) throw platform::HttpTransportError("connection refused");
    platform::HttpResponse r = answer;
    r.url = request.url;
    return r;
  }
  void stream(const platform::HttpRequest& request, const std::function<void(int)>& on_status,
              const std::function<void(std::string_view)>& on_line) override {
    last = request;
    if (fail) throw platform::HttpTransportError("connection refused");
    on_status(answer.status);
    support::LineSplitter lines;
    lines.feed(answer.body, on_line);
    lines.finish(on_line);
  }

  // Installs a fresh client into the process-wide services.
  static std::shared_ptr<CannedHttp> install() {
    auto http = std::make_shared<CannedHttp>();
    platform::services().http = http;
    return http;
  }
};

// A clock that stands still at a fixed time.
class FixedClock : public platform::Clock {
 public:
  explicit FixedClock(double now) : now_(now) {}
  double now() override { return now_; }
  void sleep(double) override {}

 private:
  double now_;
};

// The set-up of the targets that run the account code: a quiet standard output, a private data
// folder (made; its path given in `folder`), a clock standing still and the canned HTTP client.
inline std::shared_ptr<CannedHttp> start_account_run(std::filesystem::path& folder) {
  quiet_stdout();
  folder = private_data_folder();
  std::filesystem::create_directories(folder);
  platform::services().clock = std::make_shared<FixedClock>(1'800'000'000.0);
  return CannedHttp::install();
}

}  // namespace wf::fuzz
