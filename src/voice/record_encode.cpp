// SPDX-License-Identifier: GPL-3.0-or-later
// Recording the user's voice for a request: the WAV file's bytes in base64, the file removed.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/audio_device.h"
#include "voice/base64.h"
#include "voice/voice.h"
#include "voice/voice_query.h"

namespace wf::voice_query {
namespace {

// Removes the recording when it goes, however the caller leaves.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path p) : p_(std::move(p)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(p_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path p_;
};

}  // namespace

std::string _record_wav(std::optional<double> seconds) {
  const std::string path = voice::record_audio(seconds);
  std::string bytes;
  {
    RemoveOnExit remove(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw voice::AudioError("Could not read the recording back: " + path);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw voice::AudioError("Could not read the recording back: " + path);
  }
  return bytes;
}

std::string _record_and_encode(std::optional<double> seconds) {
  return base64::encode(_record_wav(seconds));
}

}  // namespace wf::voice_query
