// SPDX-License-Identifier: GPL-3.0-or-later
// Uses each library of the Windows dependency prefix once, as the local backend does: SQLite in
// memory, an Argon2id password hash, a loopback HTTP round trip, espeak-ng synthesis into a
// buffer, resampling to 16 kHz, a WAV written and read back in memory, and pocketsphinx decoding
// the spoken word. Prints one line per check; exits 1 at the first failure.
// Usage: windows_deps_smoke <folder holding espeak-ng-data> <pocketsphinx model folder (en-us)>
#include <espeak-ng/speak_lib.h>
#include <httplib.h>
#include <pocketsphinx.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sodium.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each check reports a failure by throwing CheckFailed through check(), and main turns the first
// one into the FAILED line, so the checks after it don't run. The SQLite, libsodium and httplib
// checks stand alone. The audio checks form a chain: the samples espeak-ng speaks for "yes" go
// through the resampler, then through the in-memory WAV, and what is read back goes to
// pocketsphinx. The recognised word therefore depends on every audio step before it.
struct CheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check(bool ok, const std::string& what) {
  if (!ok) throw CheckFailed(what);
}

void sqlite_check() {
  sqlite3* raw = nullptr;
  check(sqlite3_open(":memory:", &raw) == SQLITE_OK, "sqlite3_open");
  // Owns the connection from here on, so it is closed even when a later check throws.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  check(sqlite3_exec(db.get(), "CREATE TABLE t(x); INSERT INTO t VALUES (41); UPDATE t SET x = x + 1;",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "sqlite3_exec");
  int value = 0;
  // The callback gets &value as out. If the query fails or gives no row, value stays 0 and the
  // check below catches it; 42 shows that both the insert (41) and the update (+ 1) took effect.
  sqlite3_exec(
      db.get(), "SELECT x FROM t;",
      [](void* out, int, char** row, char**) {
        *static_cast<int*>(out) = std::atoi(row[0]);
        return 0;
      },
      &value, nullptr);
  check(value == 42, "sqlite select");
  std::printf("sqlite %s: ok\n", sqlite3_libversion());
}

void sodium_check() {
  // sodium_init gives 0 the first time, 1 if the library was already set up and -1 on failure,
  // hence >= 0.
  check(sodium_init() >= 0, "sodium_init");
  char hash[crypto_pwhash_STRBYTES];
  const std::string password = "correct horse";
  check(crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0,
        "crypto_pwhash_str");
  check(std::strncmp(hash, "$argon2id$", 10) == 0, "argon2id hash prefix");
  check(crypto_pwhash_str_verify(hash, password.data(), password.size()) == 0, "crypto_pwhash_str_verify");
  check(crypto_pwhash_str_verify(hash, "wrong", 5) != 0, "a wrong password verifies");
  std::printf("libsodium %s: ok (%.24s...)\n", sodium_version_string(), hash);
}

void httplib_check() {
  httplib::Server server;
  server.Get("/ping",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  // Binding happens before the thread starts, so the port is known to the client and a request
  // sent before the listener accepts waits in the socket's queue.
  int port = server.bind_to_any_port("127.0.0.1");
  check(port > 0, "httplib bind on 127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/ping");
  // Stop and join come before the check: if it threw while listener was still joinable, the
  // thread's destructor would end the process with std::terminate.
  server.stop();
  listener.join();
  check(res && res->status == 200 && res->body == "pong", "httplib loopback GET");
  std::printf("cpp-httplib %s: ok (port %d)\n", CPPHTTPLIB_VERSION, port);
}

// Points at a local vector of espeak_check, so on_synth must not be called once that function has
// returned.
std::vector<short>* g_samples = nullptr;

// espeak-ng delivers the speech in pieces, so each one is appended; a null wav marks the end of
// synthesis. Returning 0 asks it to go on, 1 would abort.
int on_synth(short* wav, int count, espeak_EVENT*) {
  if (wav && count > 0) g_samples->insert(g_samples->end(), wav, wav + count);
  return 0;
}

std::vector<short> espeak_check(const char* data_path, int& rate) {
  // Gives the sample rate, or a negative value on error. In this output mode nothing is played:
  // the samples go to the callback.
  rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, data_path, 0);
  check(rate > 0, "espeak_Initialize");
  std::vector<short> samples;
  g_samples = &samples;
  espeak_SetSynthCallback(on_synth);
  check(espeak_SetVoiceByName("en-us") == EE_OK, "espeak_SetVoiceByName(en-us)");
  const char text[] = "yes";
  // The size counts the terminating NUL, so it is 4 for "yes".
  check(espeak_Synth(text, sizeof text, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr) == EE_OK,
        "espeak_Synth");
  espeak_Synchronize();
  // Asks for more than a tenth of a second: at 22050 Hz, at least 2206 samples.
  check(samples.size() > static_cast<std::size_t>(rate) / 10, "espeak produced audio");
  std::printf("espeak-ng: ok (%zu samples at %d Hz)\n", samples.size(), rate);
  return samples;
}

std::vector<short> resample(const std::vector<short>& in, int from, int to) {
  // Multiplies before dividing to keep the fraction, then adds 16 frames of slack for rounding:
  // 11025 samples from 22050 to 16000 Hz give 8000 + 16.
  std::vector<float> src(in.size()), dst(in.size() * to / from + 16);
  src_short_to_float_array(in.data(), src.data(), static_cast<int>(in.size()));
  SRC_DATA d{};
  d.data_in = src.data();
  d.input_frames = static_cast<long>(in.size());
  d.data_out = dst.data();
  d.output_frames = static_cast<long>(dst.size());
  d.src_ratio = static_cast<double>(to) / from;
  int err = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1);
  check(err == 0, std::string("src_simple: ") + src_strerror(err));
  // Sized by the frames actually produced, which leaves out the unused tail of dst.
  std::vector<short> out(static_cast<std::size_t>(d.output_frames_gen));
  src_float_to_short_array(dst.data(), out.data(), static_cast<int>(out.size()));
  std::printf("libsamplerate: ok (%zu -> %zu samples)\n", in.size(), out.size());
  return out;
}

// The user data behind the libsndfile callbacks in wav_round_trip. Reads, writes and seeks share
// the one pos, and the object must outlive any handle opened on it.
struct MemoryFile {
  std::vector<unsigned char> data;
  sf_count_t pos = 0;
};

std::vector<short> wav_round_trip(const std::vector<short>& samples) {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* u) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->data.size()); };
  io.seek = [](sf_count_t off, int whence, void* u) {
    auto* f = static_cast<MemoryFile*>(u);
    sf_count_t base = whence == SEEK_SET   ? 0
                      : whence == SEEK_CUR ? f->pos
                                           : static_cast<sf_count_t>(f->data.size());
    f->pos = base + off;
    return f->pos;
  };
  io.read = [](void* p, sf_count_t n, void* u) {
    auto* f = static_cast<MemoryFile*>(u);
    sf_count_t left = static_cast<sf_count_t>(f->data.size()) - f->pos;
    // Cuts the request to what is left: at pos 90 of 100 bytes, a read of 20 gives 10. A pos
    // beyond the end makes left negative, which becomes 0.
    n = std::max<sf_count_t>(0, std::min(n, left));
    std::memcpy(p, f->data.data() + f->pos, static_cast<std::size_t>(n));
    f->pos += n;
    return n;
  };
  io.write = [](const void* p, sf_count_t n, void* u) {
    auto* f = static_cast<MemoryFile*>(u);
    // Grows the buffer only when the write passes its end, so going back to rewrite the WAV header
    // changes those bytes in place and keeps the audio after them.
    if (f->data.size() < static_cast<std::size_t>(f->pos + n))
      f->data.resize(static_cast<std::size_t>(f->pos + n));
    std::memcpy(f->data.data() + f->pos, p, static_cast<std::size_t>(n));
    f->pos += n;
    return n;
  };
  io.tell = [](void* u) { return static_cast<MemoryFile*>(u)->pos; };
  MemoryFile mem;
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* w = sf_open_virtual(&io, SFM_WRITE, &info, &mem);
  // With no handle to ask, sf_strerror(nullptr) gives the error of the failed open.
  check(w != nullptr, std::string("sf_open_virtual write: ") + sf_strerror(nullptr));
  sf_writef_short(w, samples.data(), static_cast<sf_count_t>(samples.size()));
  // Closing finishes the header with the final lengths, so it has to come before the reading.
  sf_close(w);
  mem.pos = 0;
  SF_INFO rinfo{};
  SNDFILE* r = sf_open_virtual(&io, SFM_READ, &rinfo, &mem);
  check(r != nullptr, std::string("sf_open_virtual read: ") + sf_strerror(nullptr));
  std::vector<short> back(static_cast<std::size_t>(rinfo.frames));
  sf_count_t got = sf_readf_short(r, back.data(), rinfo.frames);
  sf_close(r);
  // 16-bit PCM stores these samples without loss, so they must come back exactly equal.
  check(got == static_cast<sf_count_t>(samples.size()) && back == samples && rinfo.samplerate == 16000,
        "WAV round trip");
  std::printf("libsndfile %s: ok (%zu-byte WAV)\n", sf_version_string(), mem.data.size());
  return back;
}

void pocketsphinx_check(const std::string& model, const std::vector<short>& samples_16k) {
  const std::string hmm = model + "/en-us", dict = model + "/cmudict-en-us.dict";
  // The nullptr ends the variable argument list; "NUL" is the Windows null device, which swallows
  // the decoder's log.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(),
                                 "-logfn", "NUL", nullptr);
  check(config != nullptr, "cmd_ln_init (model at " + model + ")");
  ps_decoder_t* ps = ps_init(config);
  check(ps != nullptr, "ps_init");
  // Limits the decoder to four words, so it picks among these instead of the whole dictionary.
  const char* grammar = "#JSGF V1.0; grammar answers; public <answer> = yes | no | stop | repeat;";
  check(ps_set_jsgf_string(ps, "answers", grammar) == 0 && ps_set_search(ps, "answers") == 0, "JSGF grammar");
  check(ps_start_utt(ps) >= 0, "ps_start_utt");
  // The last two arguments ask for the search to run now and say that this is the whole utterance.
  ps_process_raw(ps, samples_16k.data(), samples_16k.size(), FALSE, TRUE);
  ps_end_utt(ps);
  int32 score = 0;
  const char* hyp = ps_get_hyp(ps, &score);
  // Copied because the decoder owns the text and ps_free below releases it. No hypothesis becomes
  // an empty string, which fails the comparison with "yes".
  std::string heard = hyp ? hyp : "";
  ps_free(ps);
  cmd_ln_free_r(config);
  check(heard == "yes", "pocketsphinx heard '" + heard + "' for 'yes'");
  std::printf("pocketsphinx: ok (heard '%s')\n", heard.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <espeak data parent> <pocketsphinx model folder>\n", argv[0]);
    return 2;
  }
  try {
    sqlite_check();
    sodium_check();
    httplib_check();
    int rate = 0;
    // Fills rate, which resample needs, so this call must be a statement of its own before it.
    auto spoken = espeak_check(argv[1], rate);
    auto at16k = resample(spoken, rate, 16000);
    pocketsphinx_check(argv[2], wav_round_trip(at16k));
  } catch (const CheckFailed& e) {
    std::printf("FAILED: %s\n", e.what());
    return 1;
  }
  std::printf("all checks passed\n");
  return 0;
}
