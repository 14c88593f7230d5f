// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in speaker for the audio tests. ALSA's file plugin pipes a playback's bytes (a WAV header,
// then the samples) into this program; it writes them to the first free "<prefix>-NNN.wav" and
// takes at most <bytes per second>, so that a playback lasts long enough to be interrupted. At the
// end of the input it fills in the header's sizes, which the plugin cannot do on a pipe.
//
//   test_speaker <prefix> <bytes per second>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void put_le32(int fd, off_t at, std::uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  if (::pwrite(fd, b, 4, at) != 4) std::perror("test_speaker: pwrite");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: test_speaker <prefix> <bytes per second>\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const double rate = std::atof(argv[2]);
  int out = -1;
  for (int n = 1; n < 1000 && out < 0; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "-%03d.wav", n);
    out = ::open((prefix + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  }
  if (out < 0) {
    std::perror("test_speaker: open");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t total = 0;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      std::perror("test_speaker: read");
      return 1;
    }
    if (n == 0) break;
    if (::write(out, buf, static_cast<size_t>(n)) != n) {
      std::perror("test_speaker: write");
      return 1;
    }
    total += static_cast<std::uint64_t>(n);
    std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(total) / rate));
  }
  // The plugin writes a 44-byte header: RIFF size at 4, data size at 40.
  if (total >= 44) {
    put_le32(out, 4, static_cast<std::uint32_t>(total - 8));
    put_le32(out, 40, static_cast<std::uint32_t>(total - 44));
  }
  ::close(out);
  return 0;
}
