// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/wave_audio.h"

#include <windows.h>
// after windows.h
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/win32_os/win32_text.h"

namespace wf::platform::win32 {
namespace {

using voice::AudioError;

// Records and plays 16-bit mono PCM through waveIn and waveOut, and writes recordings as WAV
// files. Both operations take the same path: end the running one, take g_busy, open the default
// device with an event, queue one buffer, publish the handle for end_running, wait for the done
// flag, withdraw the handle and close. A finished recording goes to write_temp_wav16, which gets
// its bytes from wav_bytes; write_temp_wav brings float samples to the same writer. The handle is
// withdrawn under g_active_mutex before the close, so end_running cannot reset a closed device.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
// Low byte first, as RIFF stores numbers: 44100 (0xAC44) goes out as 44 AC 00 00.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string in_error(MMRESULT r) {
  wchar_t text[MAXERRORLENGTH] = {0};
  waveInGetErrorTextW(r, text, MAXERRORLENGTH);
  return narrow(text);
}
std::string out_error(MMRESULT r) {
  wchar_t text[MAXERRORLENGTH] = {0};
  waveOutGetErrorTextW(r, text, MAXERRORLENGTH);
  return narrow(text);
}

WAVEFORMATEX pcm16_mono(int rate) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = static_cast<DWORD>(rate);
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = f.nSamplesPerSec * 2;
  return f;
}

// The one operation that runs: the next one ends it before it starts.
std::mutex g_busy;  // held for the whole of an operation
// Separate from g_busy, because end_running must reach the handles while the running operation
// still holds g_busy.
std::mutex g_active_mutex;
HWAVEIN g_active_in = nullptr;
HWAVEOUT g_active_out = nullptr;

// A reset hands the queued buffer back marked done and signals the event, so the wait loop in
// record or play ends and that caller lets go of g_busy.
void end_running() {
  std::lock_guard lock(g_active_mutex);
  if (g_active_in) waveInReset(g_active_in);
  if (g_active_out) waveOutReset(g_active_out);
}

// Auto-reset and unsignalled at first; the destructor also closes it when a failed open throws.
struct Event {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~Event() {
    if (h) CloseHandle(h);
  }
};

}  // namespace

std::string wav_bytes(const std::int16_t* samples, std::size_t count, int samplerate) {
  const auto data_bytes = static_cast<std::uint32_t>(count * 2);
  std::string out;
  // 44 bytes of header: 12 for RIFF and WAVE, 24 for the format chunk, 8 for the data chunk's name
  // and size.
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // Counts what follows this field: 16000 samples are 32000 data bytes, so 32036 here and 32044
  // for the whole file.
  put32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, static_cast<std::uint32_t>(samplerate));
  put32(out, static_cast<std::uint32_t>(samplerate) * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, data_bytes);
  for (std::size_t i = 0; i < count; ++i) put16(out, static_cast<std::uint16_t>(samples[i]));
  return out;
}

std::string write_temp_wav16(const std::int16_t* samples, std::size_t count, int samplerate) {
  wchar_t dir[MAX_PATH + 1] = {0};
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  // When the buffer is too short the call returns the length it needs, hence the upper check.
  if (n == 0 || n > MAX_PATH)
    throw AudioError("Could not create a file for the recording: no temporary folder");
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 rng(seed());
  const std::string bytes = wav_bytes(samples, count, samplerate);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = L"wrenfold-rec-";
    // sizeof also counts the closing NUL; less one, the index stays within the 62 characters.
    for (int i = 0; i < 6; ++i) name += static_cast<wchar_t>(kLetters[rng() % (sizeof kLetters - 1)]);
    const std::wstring path = std::wstring(dir) + name + L".wav";
    // CREATE_NEW fails on an existing name instead of overwriting it; only that failure leads to
    // another try.
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      throw AudioError("Could not create a file for the recording: " + error_text(GetLastError()));
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // Read before CloseHandle and DeleteFileW, which can replace the last error.
    const DWORD err = GetLastError();
    CloseHandle(f);
    // A short write that reports success has no error code, so it is told as a full disk. The
    // handle is closed first, since its share mode would block the deletion.
    if (!ok || written != bytes.size()) {
      DeleteFileW(path.c_str());
      throw AudioError("Could not write the recording: " + error_text(ok ? ERROR_DISK_FULL : err));
    }
    return narrow(path);
  }
  throw AudioError("Could not create a file for the recording: no free name");
}

}  // namespace wf::platform::win32

namespace wf::voice {

std::string write_temp_wav(const float* samples, std::size_t count, int samplerate) {
  std::vector<std::int16_t> pcm(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Clipped, not wrapped, beyond full scale; NaN counts as silence.
    const float v = samples[i] != samples[i] ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
    // Scaling by 32767 keeps both ends in range: 1.0 gives 32767, -1.0 gives -32767.
    pcm[i] = static_cast<std::int16_t>(std::lrint(v * 32767.0f));
  }
  return platform::win32::write_temp_wav16(pcm.data(), count, samplerate);
}

}  // namespace wf::voice

namespace wf::platform::win32 {

std::string WaveAudioDevice::record(std::size_t frames) {
  // Comes before the lock: the other way round, this call would wait until the running operation
  // finished by itself.
  end_running();
  std::lock_guard busy(g_busy);
  if (waveInGetNumDevs() == 0) throw AudioError("No microphone (sound input device) is available.");
  Event done;
  WAVEFORMATEX format = pcm16_mono(voice::CAPTURE_SAMPLE_RATE);
  HWAVEIN in = nullptr;
  MMRESULT r = waveInOpen(&in, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(done.h), 0, CALLBACK_EVENT);
  if (r != MMSYSERR_NOERROR) throw AudioError("The microphone cannot record 16000 Hz mono: " + in_error(r));
  std::vector<std::int16_t> samples(frames);
  WAVEHDR header{};
  header.lpData = reinterpret_cast<LPSTR>(samples.data());
  header.dwBufferLength = static_cast<DWORD>(frames * 2);
  waveInPrepareHeader(in, &header, sizeof header);
  waveInAddBuffer(in, &header, sizeof header);
  {
    std::lock_guard lock(g_active_mutex);
    g_active_in = in;
  }
  r = waveInStart(in);
  // The flag decides, not the event, which is signalled for opening the device too. The timeout
  // has the flag looked at again at least every 200 ms. With zero frames there is no wait and the
  // file holds only a header.
  if (r == MMSYSERR_NOERROR && frames > 0)
    while (!(header.dwFlags & WHDR_DONE)) WaitForSingleObject(done.h, 200);
  {
    std::lock_guard lock(g_active_mutex);
    g_active_in = nullptr;
  }
  // Takes the buffer back from the driver also when the start failed; a buffer still queued cannot
  // be unprepared.
  waveInReset(in);
  waveInUnprepareHeader(in, &header, sizeof header);
  waveInClose(in);
  if (r != MMSYSERR_NOERROR) throw AudioError("The recording could not start: " + in_error(r));
  // An operation that ended this one leaves the frames captured until then.
  const std::size_t got = std::min<std::size_t>(frames, header.dwBytesRecorded / 2);
  return write_temp_wav16(samples.data(), got, voice::CAPTURE_SAMPLE_RATE);
}

void WaveAudioDevice::play(std::string_view pcm16, int samplerate) {
  if (pcm16.empty()) return;
  // Refused before end_running, so bad input leaves a running operation alone, as empty input
  // does.
  if (pcm16.size() % 2 != 0) throw AudioError("16-bit audio needs an even number of bytes");
  end_running();
  std::lock_guard busy(g_busy);
  if (waveOutGetNumDevs() == 0) throw AudioError("No speakers (sound output device) are available.");
  Event done;
  WAVEFORMATEX format = pcm16_mono(samplerate);
  HWAVEOUT out = nullptr;
  MMRESULT r =
      waveOutOpen(&out, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(done.h), 0, CALLBACK_EVENT);
  if (r != MMSYSERR_NOERROR)
    throw AudioError("The speakers cannot play " + std::to_string(samplerate) + " Hz mono: " + out_error(r));
  // The header needs writable memory, and the copy must stay in place until the buffer is
  // unprepared.
  std::string buffer(pcm16);
  WAVEHDR header{};
  header.lpData = buffer.data();
  header.dwBufferLength = static_cast<DWORD>(buffer.size());
  waveOutPrepareHeader(out, &header, sizeof header);
  {
    std::lock_guard lock(g_active_mutex);
    g_active_out = out;
  }
  r = waveOutWrite(out, &header, sizeof header);
  if (r == MMSYSERR_NOERROR)
    while (!(header.dwFlags & WHDR_DONE)) WaitForSingleObject(done.h, 200);
  {
    std::lock_guard lock(g_active_mutex);
    g_active_out = nullptr;
  }
  waveOutReset(out);
  waveOutUnprepareHeader(out, &header, sizeof header);
  waveOutClose(out);
  if (r != MMSYSERR_NOERROR) throw AudioError("The playback could not start: " + out_error(r));
}

}  // namespace wf::platform::win32
