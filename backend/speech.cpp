// SPDX-License-Identifier: GPL-3.0-or-later
#include "speech.h"

#include <err.h>
#include <espeak-ng/speak_lib.h>
#include <pocketsphinx.h>
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/files.h"

namespace wf::local_backend::speech {
namespace {

std::mutex& resources_mutex() {
  static std::mutex m;
  return m;
}

Resources& configured() {
  static Resources r = default_resources();
  return r;
}

Resources resources() {
  std::lock_guard lock(resources_mutex());
  return configured();
}

// ---------------------------------------------------------------- espeak-ng

std::mutex& espeak_mutex() {
  static std::mutex m;
  return m;
}

// Where the callback puts the samples of the text being spoken; set under espeak_mutex(). (Buffers
// without events carry no user data, so the callback cannot rely on it.)
Samples* current_output = nullptr;

// Called with one chunk at a time, so each is appended to what came before. The last call of a
// synthesis carries a null wav, which adds nothing.
int synth_callback(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0 && current_output) current_output->insert(current_output->end(), wav, wav + count);
  return 0;  // go on
}

int espeak_rate() {
  static int rate = [] {
    // The folder that holds espeak-ng-data, or espeak-ng's own default.
    const Resources res = resources();
    const std::string data =
        res.espeak_data.empty() ? std::string() : platform::c_library_path(res.espeak_data);
    int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, data.empty() ? nullptr : data.c_str(), 0);
    if (r <= 0) throw SpeechError("espeak-ng could not be initialised");
    espeak_SetSynthCallback(synth_callback);
    if (espeak_SetVoiceByName("en-us") != EE_OK) espeak_SetVoiceByName("en");
    espeak_SetParameter(espeakRATE, 165, 0);
    return r;
  }();
  return rate;
}

// ---------------------------------------------------------------- libsndfile in memory

struct MemoryFile {
  std::string data;
  // May lie past the end of data: a read there gives 0 bytes, and a write first fills the gap with
  // zeros.
  sf_count_t pos = 0;
};

sf_count_t vio_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->data.size());
}
// Refuses only positions before the start. With 44 bytes of data, offset -4 from the end gives 40.
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  sf_count_t base = whence == SEEK_SET   ? 0
                    : whence == SEEK_CUR ? f->pos
                                         : static_cast<sf_count_t>(f->data.size());
  sf_count_t p = base + offset;
  if (p < 0) return -1;
  f->pos = p;
  return p;
}
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  auto size = static_cast<sf_count_t>(f->data.size());
  if (f->pos >= size) return 0;
  // Cuts the read at the end of the data: 100 bytes, position 90 and a count of 20 give 10.
  sf_count_t n = std::min(count, size - f->pos);
  std::memcpy(ptr, f->data.data() + f->pos, static_cast<std::size_t>(n));
  f->pos += n;
  return n;
}
sf_count_t vio_write(const void* ptr, sf_count_t count, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  auto end = static_cast<std::size_t>(f->pos + count);
  // Grows but never shrinks, because libsndfile goes back to rewrite the header once the length is
  // known. Writing 4 bytes at position 4 of a 44-byte file leaves the size at 44.
  if (f->data.size() < end) f->data.resize(end);
  std::memcpy(f->data.data() + f->pos, ptr, static_cast<std::size_t>(count));
  f->pos += count;
  return count;
}
sf_count_t vio_tell(void* user) {
  return static_cast<MemoryFile*>(user)->pos;
}

// The order is that of SF_VIRTUAL_IO's fields: length, seek, read, write, tell.
SF_VIRTUAL_IO memory_io() {
  return {vio_length, vio_seek, vio_read, vio_write, vio_tell};
}

struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// ---------------------------------------------------------------- pocketsphinx

// Short answers to "Shall I fix it?" and to a yes/no question.
constexpr const char* kGrammar =
    "#JSGF V1.0;\n"
    "grammar answers;\n"
    "public <answer> = yes | yeah | yep | sure | please | yes please | please fix it | fix it | fix |"
    " correct it | go ahead | do it | no | nope | nah | no thanks | not now | stop | cancel | never mind |"
    " go on | tell me more | continue | what;\n";

// Owns the configuration and the decoder made from it. Either may still be null when setup stops
// halfway, hence the checks in the destructor.
struct Decoder {
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  ~Decoder() {
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }
};

std::mutex& decoder_mutex() {
  static std::mutex m;
  return m;
}

Decoder& decoder() {
  static std::unique_ptr<Decoder> d = [] {
    const Resources res = resources();
    if (!std::filesystem::exists(res.acoustic_model / "mdef"))
      throw SpeechError("pocketsphinx model not found in " + utf8(res.acoustic_model));
    if (!std::filesystem::is_regular_file(res.dictionary))
      throw SpeechError("pocketsphinx dictionary not found: " + utf8(res.dictionary));
    err_set_logfp(nullptr);
    auto dec = std::make_unique<Decoder>();
    const std::string hmm = platform::c_library_path(res.acoustic_model);
    const std::string dict = platform::c_library_path(res.dictionary);
#ifdef _WIN32
    constexpr const char* kNoLog = "NUL";
#else
    constexpr const char* kNoLog = "/dev/null";
#endif
    dec->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-logfn",
                              kNoLog, nullptr);
    if (!dec->config) throw SpeechError("pocketsphinx configuration failed");
    dec->ps = ps_init(dec->config);
    if (!dec->ps) throw SpeechError("pocketsphinx could not be initialised");
    if (ps_set_jsgf_string(dec->ps, "answers", kGrammar) != 0 || ps_set_search(dec->ps, "answers") != 0)
      throw SpeechError("pocketsphinx rejected the answer grammar");
    return dec;
  }();
  return *d;
}

}  // namespace

void use_resources(const Resources& r) {
  std::lock_guard lock(resources_mutex());
  configured() = r;
}

// Works on the whole recording at once, by way of floats, since libsamplerate converts only those.
// Equal rates or no samples return the input as it is.
Samples resample(const Samples& in, int from_rate, int to_rate) {
  if (from_rate == to_rate || in.empty()) return in;
  std::vector<float> src(in.size());
  src_short_to_float_array(in.data(), src.data(), static_cast<int>(in.size()));
  double ratio = static_cast<double>(to_rate) / from_rate;
  // The 64 extra frames leave room for rounding: 1000 samples from 22050 to 16000 Hz give 725
  // after truncation, so 789 are reserved.
  std::vector<float> dst(static_cast<std::size_t>(in.size() * ratio) + 64);
  SRC_DATA d{};
  d.data_in = src.data();
  d.input_frames = static_cast<long>(src.size());
  d.data_out = dst.data();
  d.output_frames = static_cast<long>(dst.size());
  d.src_ratio = ratio;
  int err = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1);
  if (err != 0) throw SpeechError(std::string("resampling failed: ") + src_strerror(err));
  // The converter reports how many frames it really made; the unused rest of dst is left out.
  Samples out(static_cast<std::size_t>(d.output_frames_gen));
  src_float_to_short_array(dst.data(), out.data(), static_cast<int>(out.size()));
  return out;
}

// Only the synthesis holds the lock. Resampling works on the local buffer afterwards, so other
// callers need not wait for it.
Samples synthesize(const std::string& text, int sample_rate) {
  Samples raw;
  int rate = 0;
  {
    std::lock_guard lock(espeak_mutex());
    rate = espeak_rate();
    // Clears the pointer on an exception too, so that no later callback can write to a dead
    // buffer. Being declared after the lock, it is destroyed first, while the lock is still held.
    struct Output {
      explicit Output(Samples* s) { current_output = s; }
      ~Output() { current_output = nullptr; }
    } output(&raw);
    // The size counts the terminating zero, and an end position of 0 means no limit.
    espeak_ERROR e =
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    if (e != EE_OK) throw SpeechError("espeak-ng could not synthesise the text");
    espeak_Synchronize();
  }
  return resample(raw, rate, sample_rate);
}

Audio decode_wav(const std::string& bytes) {
  // Declared before the file handle so that it outlives it: libsndfile keeps a pointer to it until
  // sf_close.
  MemoryFile mem{bytes, 0};
  SF_VIRTUAL_IO io = memory_io();
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndFileCloser> f(sf_open_virtual(&io, SFM_READ, &info, &mem));
  if (!f)
    throw SpeechError(std::string("the recording is not a readable audio file: ") + sf_strerror(nullptr));
  if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0)
    throw SpeechError("the recording is empty");
  // Four minutes at most: far more than any spoken answer.
  if (info.frames > static_cast<sf_count_t>(info.samplerate) * 240)
    throw SpeechError("the recording is too long");
  // Holds interleaved frames, one sample per channel. The length check above bounds it: at 16000
  // Hz, 3,840,000 frames at most.
  std::vector<short> inter(static_cast<std::size_t>(info.frames * info.channels));
  sf_count_t got = sf_readf_short(f.get(), inter.data(), info.frames);
  Audio a;
  a.sample_rate = info.samplerate;
  // The read may give fewer frames than the header promised, so the result follows what was read.
  a.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    long sum = 0;
    // Averages the channels of one frame: 100 and -50 give 25. The sum is a long so that adding
    // channels does not overflow 16 bits.
    for (int c = 0; c < info.channels; ++c) sum += inter[i * info.channels + c];
    a.samples[i] = static_cast<std::int16_t>(sum / info.channels);
  }
  return a;
}

std::string encode_wav(const Samples& samples, int sample_rate) {
  MemoryFile mem;
  SF_VIRTUAL_IO io = memory_io();
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  {
    // The inner scope closes the file before mem.data is returned, since sf_close writes the final
    // sizes into the header.
    std::unique_ptr<SNDFILE, SndFileCloser> f(sf_open_virtual(&io, SFM_WRITE, &info, &mem));
    if (!f) throw SpeechError(std::string("cannot write WAV: ") + sf_strerror(nullptr));
    sf_writef_short(f.get(), samples.data(), static_cast<sf_count_t>(samples.size()));
  }
  return mem.data;
}

std::string recognise_answer(const Samples& samples_16k) {
  std::lock_guard lock(decoder_mutex());
  Decoder& d = decoder();
  if (ps_start_utt(d.ps) < 0) throw SpeechError("pocketsphinx could not start");
  // The last two arguments ask for a full search and say that this is the complete utterance. An
  // empty recording skips the call and ends with no hypothesis.
  if (!samples_16k.empty()) ps_process_raw(d.ps, samples_16k.data(), samples_16k.size(), FALSE, TRUE);
  ps_end_utt(d.ps);
  int32 score = 0;
  const char* hyp = ps_get_hyp(d.ps, &score);
  // The text belongs to the decoder and is replaced by later utterances, so it is copied while the
  // lock is held.
  return hyp ? std::string(hyp) : std::string();
}

}  // namespace wf::local_backend::speech
