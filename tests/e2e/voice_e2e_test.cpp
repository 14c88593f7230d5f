// SPDX-License-Identifier: GPL-3.0-or-later
// End to end: the voice command and the paste-back of the real wrenfold executable, with real audio
// streams on an ALSA configuration the test writes (the microphone plays a spoken question made with
// espeak-ng, or silence; the speaker is the stand-in of the audio tests, which keeps every playback),
// a fake backend of the test's own on 127.0.0.1, and target windows of the test's own. Each road
// checks the text in the target, the clipboard and what was played.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "support/alsa_config.h"
#include "support/fake_backend.h"
#include "voice/audio_level.h"
#include "voice/base64.h"

namespace {

using namespace wf::test::e2e;
using json = nlohmann::json;
using wf::test::Endpoint;
using wf::test::FakeBackend;
using wf::test::Reply;
namespace fs = std::filesystem;

// The app puts this before a sentence it wants spoken word for word. The speak handler and said()
// cut it off by length, so a different prefix in the app would show up here as shifted text in the
// comparisons. The sentences below are compared whole.
const std::string kSayPrefix = "Say exactly this, naturally: ";
const std::string kDoneAuto = "Done \u2014 I've fixed it and pasted the corrected version in.";
const std::string kDoneConfirm = "Done \u2014 I've pasted the corrected version in.";
const std::string kNoChange = "Okay, I won't change anything.";
const std::string kHeardNothing = "I didn't hear anything, so I'll leave it there.";
const std::string kUserHad = "what the user had";

// The PCM of answer k (`samples` 16-bit samples of the value 1000 k), and of every sentence said.
std::string answer_pcm(int k, std::size_t samples = 2400) {
  std::string pcm;
  // The conversion wraps modulo 65536, so negative k works too: k = -7 gives -7000, which becomes
  // 58536 (0xE4A8) and is stored low byte first as A8 E4.
  const auto v = static_cast<std::uint16_t>(1000 * k);
  for (std::size_t i = 0; i < samples; ++i) pcm += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  return pcm;
}
// A negative factor keeps this PCM different from that of every answer, whose k starts at 1, so
// the list of playbacks shows which was which.
const std::string kSaidPcm = answer_pcm(-7);

// Builds the whole reply as one event holding both transcript and audio. The empty line ends that
// event, and the [DONE] line ends the stream.
Reply spoken(const std::string& transcript, const std::string& pcm) {
  json audio = {{"data", FakeBackend::base64(pcm)}, {"transcript", transcript}};
  json chunk = {{"choices", json::array({{{"index", 0}, {"delta", {{"audio", audio}}}}})}};
  return Reply::stream({"data: " + chunk.dump(), "", "data: [DONE]"});
}

// The samples of a playback file as raw 16-bit bytes (its data chunk).
std::string wav_data(const fs::path& p) {
  const std::string b = wf::test::read_file(p);
  // Chunks begin after the 12 bytes of the RIFF header, each with a 4-byte name and a 4-byte size.
  // The loop goes on only while such an 8-byte head still fits, so a truncated file ends it
  // instead of being read past its end.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::uint32_t size = 0;
    // The size is little-endian. Going through unsigned char matters: a plain char of 0x80 or more
    // could be sign-extended and set all the higher bits.
    for (int i = 0; i < 4; ++i) size |= std::uint32_t(static_cast<unsigned char>(b[at + 4 + i])) << (8 * i);
    // The size is cut to what the file really holds, so a header that claims more still yields the
    // samples present.
    if (b.compare(at, 4, "data") == 0)
      return b.substr(at + 8, std::min<std::size_t>(size, b.size() - at - 8));
    // Chunks are padded to an even length: one of size 5 moves the position by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return "";
}

// How many notifications with the text the session's notification daemon has shown.
std::size_t notices(const std::string& text) {
  // The history keeps growing over the session, so a single count proves nothing. Tests take the
  // count before a road and wait for a larger one after it.
  const std::string history = notifications();
  std::size_t n = 0;
  for (auto at = history.find(text); at != std::string::npos; at = history.find(text, at + 1)) ++n;
  return n;
}

// Fixture that joins the app, the fake backend and the audio files. A test calls start() once per
// app, then for each road prepares selection, clipboard and scripted verdicts, clears the fake's
// record, and presses the hotkey. Verdicts and the long answer are set by the test and read in the
// fake's callbacks, so m_ guards them.
class VoiceEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the set-up
    // would go on for a test that is already skipped.
    if (IsSkipped()) return;
    int status = 0;
    sh("command -v espeak-ng && command -v sox", &status);
    if (status != 0) GTEST_SKIP() << "needs espeak-ng and sox (scripts/setup)";
    backend_ = fake.url();
    fs::create_directories(audio_.path() / "home");
    fs::create_directories(audio_.path() / "tmp");
    // The spoken question, 0.3 s in, in a capture of 5 s (longer than any recording).
    const fs::path question = audio_.path() / "question.raw";
    // sox turns the speech into headerless 16 kHz mono 32-bit little-endian floats, the same
    // format as silence.raw. The pad effect adds 0.3 s of silence before the question and 5 s
    // after it, so there is quiet to record once the speech is over.
    sh("espeak-ng -v en-us -w '" + (audio_.path() / "q.wav").string() + "' 'is this spelled right' && sox '" +
           (audio_.path() / "q.wav").string() + "' -r 16000 -c 1 -e floating-point -b 32 -L -t raw '" +
           question.string() + "' pad 0.3 5",
       &status);
    ASSERT_EQ(status, 0) << "could not make the spoken question";
    // 5 * 16000 = 80000 zero samples, which is 5 s at the rate of the question file.
    wf::test::alsa::write_float32_raw(audio_.path() / "silence.raw", std::vector<float>(5 * 16000, 0.0f));

    // Answers of the conversation are numbered; sentences to say come back as kSaidPcm.
    fake.set_handler(Endpoint::VoiceSpeak, [this](const wf::test::RecordedRequest& r) {
      const json body = r.json();
      const json& content = body["messages"].back()["content"];
      // The shape of the last message tells the two kinds of request apart: a plain string is a
      // sentence to say, anything else is a turn of the conversation.
      if (content.is_string()) return spoken(content.get<std::string>().substr(kSayPrefix.size()), kSaidPcm);
      // The number comes from the history in the request: no assistant message yet gives answer 1,
      // one gives answer 2. A new conversation therefore starts at 1 again with no counter to
      // reset between roads.
      int k = 1;
      for (const auto& m : body["messages"])
        if (m["role"] == "assistant") ++k;
      std::lock_guard lock(m_);
      // An ordinary answer has 2400 samples, a tenth of a second. The long one has 144000, which
      // is six seconds, enough for a test to act while it plays.
      return spoken("Answer " + std::to_string(k), answer_pcm(k, long_answer_ == k ? 24000 * 6 : 2400));
    });
    fake.set_classifier([this](const json& body) {
      std::lock_guard lock(m_);
      // Both kinds of classification arrive here, and the opening words of the first message
      // decide which script answers.
      const bool yes_no =
          body["messages"][0]["content"].get<std::string>().starts_with("Listen to the audio.");
      // This has to be a reference, since popping from a copy would give the same verdict for
      // ever. Once a script is used up, the neutral verdict is returned, so a test lists only the
      // decisions it cares about.
      auto& queue = yes_no ? yes_no_ : intents_;
      if (queue.empty()) return std::string(yes_no ? "unclear" : "continue");
      std::string a = queue.front();
      queue.pop_front();
      return a;
    });
  }

  // The first two differ only in the capture file. With none even the card is missing, while
  // no_speaker still has a working capture, so the app gets as far as needing playback.
  enum class Devices { both, silent_microphone, none, no_speaker };

  // Starts the app with the ALSA configuration of the given kind; playback at real time.
  std::unique_ptr<App> start(const std::string& mode, Devices devices = Devices::both) {
    sign_in_beforehand();
    write_settings(mode);
    const fs::path d = audio_.path();
    const fs::path capture = d / (devices == Devices::silent_microphone ? "silence.raw" : "question.raw");
    std::string conf;
    switch (devices) {
      case Devices::none:
        conf = wf::test::alsa::missing_card_config_text();
        break;
      case Devices::no_speaker:
        conf = wf::test::alsa::no_speaker_config_text(capture);
        break;
      default:
        // Each playback lands in the directory speaker with names starting with play, and
        // new_playbacks() reads them from there.
        conf = wf::test::alsa::config_text(capture, WF_TEST_SPEAKER, d / "speaker" / "play", 48000);
    }
    fs::create_directories(d / "speaker");
    wf::test::write_file(d / "asound.conf", conf);
    // ALSA_CONFIG_PATH makes the ALSA library of this process read the test's configuration in
    // place of the system's. HOME and TMPDIR lead to the directories made in SetUp, apart from
    // those of the user who runs the tests.
    auto app = std::make_unique<App>(
        appdata_.path(), backend_, "app",
        std::vector<std::string>{"ALSA_CONFIG_PATH=" + (d / "asound.conf").string(),
                                 "HOME=" + (d / "home").string(), "TMPDIR=" + (d / "tmp").string()});
    wait_running(*app);
    return app;
  }

  void set_intents(std::deque<std::string> v) {
    std::lock_guard lock(m_);
    // The script is replaced, not extended, so a verdict left unused by one road cannot leak into
    // the next.
    intents_ = std::move(v);
  }
  void set_yes_no(std::deque<std::string> v) {
    std::lock_guard lock(m_);
    yes_no_ = std::move(v);
  }
  void set_long_answer(int k) {
    std::lock_guard lock(m_);
    // Answers count from 1, so 0 matches none and turns the long answer off.
    long_answer_ = k;
  }

  // The playbacks since the last call, as their PCM.
  std::vector<std::string> new_playbacks() {
    std::vector<std::string> out;
    auto files = wf::test::alsa::speaker_files(audio_.path() / "speaker");
    // seen_ counts the files already handed out. This relies on the speaker's files staying in
    // place and being listed in the order they were played. A road that leaves its playbacks
    // unread passes them on to the next call.
    for (std::size_t i = seen_; i < files.size(); ++i) out.push_back(wav_data(files[i]));
    seen_ = files.size();
    return out;
  }
  // The sentences said since the last clear of the fake's record.
  std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests(Endpoint::VoiceSpeak)) {
      const json body = r.json();
      const json& content = body["messages"].back()["content"];
      if (content.is_string()) out.push_back(content.get<std::string>().substr(kSayPrefix.size()));
    }
    return out;
  }
  // Every speak request is either a sentence or a question with audio, so what is left after the
  // sentences are the turns in which a recording was sent.
  std::size_t answer_requests() const { return fake.count(Endpoint::VoiceSpeak) - said().size(); }

  // Presses the voice hotkey over the selection and waits for the line that ends the road.
  void ask(App& app, TextViewWindow& target, const std::string& end_line,
           std::chrono::milliseconds bound = 20s) {
    ASSERT_TRUE(target.focus());
    // The search starts at the output's present end, taken before the key press, so the same line
    // from an earlier road cannot satisfy the wait. A failed assertion leaves only this function,
    // and the caller's checks still run.
    const std::size_t from = app.output().size();
    sh("xdotool key ctrl+alt+v");
    ASSERT_TRUE(wait_until([&] { return app.output().find(end_line, from) != std::string::npos; }, bound))
        << app.output().substr(from);
    // The clipboard goes back, and the last sentence is played, just after the line.
    std::this_thread::sleep_for(800ms);
  }

  void select_all(TextViewWindow& target, const std::string& text) {
    target.set_text(text);
    // size() counts bytes, which equals the number of characters because the texts used here are
    // plain ASCII.
    target.select(0, static_cast<int>(text.size()));
  }

  FakeBackend fake;
  TempDir audio_;
  std::mutex m_;
  std::deque<std::string> intents_, yes_no_;
  int long_answer_ = 0;
  std::size_t seen_ = 0;
};

const std::string kText = "I beleive teh cat sat on teh mat";
// "beleive" stays misspelled on purpose: this is what the fake returns for kText, not correct
// English.
const std::string kFixed = "I beleive the cat sat on the mat";  // the fake's corrector

// The roads share one app and one fixture, so each block sets its own selection, clipboard and
// verdicts, and reads its playbacks to the end before the next begins.
TEST_F(VoiceEndToEnd, ConversationRoadsPasteOnlyOnAFixAndAlwaysGiveTheClipboardBack) {
  auto app = start("auto");
  TextViewWindow target("wf-e2e-target");

  {
    SCOPED_TRACE("fix it");
    select_all(target, kText);
    set_clipboard(kUserHad);
    set_intents({"FIX"});
    fake.clear_requests();
    ask(*app, target, "[Penmoor] Correction applied silently (auto mode).");
    EXPECT_TRUE(wait_until([&] { return target.text() == kFixed; })) << target.text();
    EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
    // The function that lists the requests is run only if the check fails, as gtest evaluates the
    // streamed message just then.
    EXPECT_TRUE(wait_until([&] { return said() == std::vector<std::string>{kDoneAuto}; })) << [&] {
      std::string all;
      for (const auto& r : fake.requests())
        all += wf::test::to_string(r.endpoint) + " " + r.body.substr(0, 300) + "\n";
      return all;
    }();
    std::this_thread::sleep_for(500ms);
    // The values differ per answer, so this checks order as well as number: the reply to the
    // question, the reply to the follow-up, then the closing sentence.
    EXPECT_EQ(new_playbacks(), (std::vector<std::string>{answer_pcm(1), answer_pcm(2), kSaidPcm}));
    // What the microphone heard was sent: the spoken question, not silence.
    const auto first = fake.requests(Endpoint::VoiceSpeak).front().json();
    // The recording is the second part of the second message. If it cannot be decoded it becomes
    // an empty string, and the loudness check below reports the failure.
    const std::string wav =
        wf::base64::decode(first["messages"][1]["content"][1]["input_audio"]["data"].get<std::string>())
            .value_or("");
    EXPECT_GT(wf::voice::measure_wav(wav).voiced_seconds, 0.5);
  }
  {
    SCOPED_TRACE("stop");
    select_all(target, kText);
    set_clipboard(kUserHad);
    set_intents({"STOP"});
    fake.clear_requests();
    ask(*app, target, "[Penmoor] Conversation ended (user declined).");
    EXPECT_EQ(target.text(), kText);
    EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
    EXPECT_EQ(said(), std::vector<std::string>{kNoChange});
    EXPECT_EQ(new_playbacks(), (std::vector<std::string>{answer_pcm(1), answer_pcm(2), kSaidPcm}));
  }
  {
    SCOPED_TRACE("nothing selected");
    target.set_text(kText);
    // Start and end are equal, so the text is there but nothing is selected. The road must end
    // before any request is made.
    target.select(0, 0);
    set_clipboard(kUserHad);
    fake.clear_requests();
    const std::size_t before = notices("Nothing is selected.");
    ask(*app, target, "[Penmoor] Nothing selected");
    EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(wait_until([&] { return notices("Nothing is selected.") > before; }));
    EXPECT_TRUE(new_playbacks().empty());
  }
  {
    SCOPED_TRACE("long selection answered no");
    std::string long_text = kText;
    // Eight times 27 characters on top of 32 gives 248, long enough for the app to ask a yes-or-no
    // question before it starts.
    for (int i = 0; i < 8; ++i) long_text += " and teh dog sat on teh log";
    select_all(target, long_text);
    set_clipboard(kUserHad);
    set_yes_no({"NO"});
    fake.clear_requests();
    ask(*app, target, "[Penmoor] Heard: NO");
    EXPECT_EQ(target.text(), long_text);
    EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
    EXPECT_TRUE(wait_until([&] { return said().size() == 2; }));
    // The wording of the first sentence is left open by comparing it with itself; only the closing
    // one is fixed. The empty case is handled apart because front() on an empty vector is
    // undefined.
    EXPECT_EQ(said(), (std::vector<std::string>{said().empty() ? "" : said().front(), kNoChange}));
    std::this_thread::sleep_for(300ms);
    // Two spoken sentences and no numbered answer show that no conversation was begun.
    EXPECT_EQ(new_playbacks(), (std::vector<std::string>{kSaidPcm, kSaidPcm}));
  }
  {
    SCOPED_TRACE("the voice hotkey pressed again while an answer plays");
    select_all(target, kText);
    set_clipboard(kUserHad);
    set_long_answer(1);  // six seconds at real time
    fake.clear_requests();
    const std::size_t from = app->output().size();
    ASSERT_TRUE(target.focus());
    sh("xdotool key ctrl+alt+v");
    ASSERT_TRUE(wait_until(
        [&] { return app->output().find("[Penmoor] Response: Answer 1", from) != std::string::npos; }));
    std::this_thread::sleep_for(1s);
    sh("xdotool key ctrl+alt+v");
    // The second press comes about one second into a six-second answer. With a bound of 3 s, an
    // app that merely let the answer finish would be too late.
    ASSERT_TRUE(wait_until(
        [&] {
          return app->output().find("[Penmoor] Conversation ended (voice hotkey pressed).", from) !=
                 std::string::npos;
        },
        3s))
        << app->output().substr(from);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
    EXPECT_EQ(answer_requests(), 1u);
    EXPECT_TRUE(said().empty());
    const auto played = new_playbacks();
    ASSERT_EQ(played.size(), 1u);
    // The full answer is 288000 bytes, so the limit is 144000, or three seconds of sound.
    EXPECT_LT(played[0].size(), answer_pcm(1, 24000 * 6).size() / 2) << "the answer played on";
    set_long_answer(0);
  }
}

TEST_F(VoiceEndToEnd, ASilentMicrophoneEndsTheConversationWithoutSendingIt) {
  auto app = start("auto", Devices::silent_microphone);
  TextViewWindow target("wf-e2e-target");
  select_all(target, kText);
  set_clipboard(kUserHad);
  ask(*app, target, "[Penmoor] Heard nothing");
  // If the check fails, the message measures the recording that was sent, which tells whether the
  // capture really was silent or the threshold was missed.
  EXPECT_EQ(answer_requests(), 0u) << "the silence was sent: " << [&] {
    const auto reqs = fake.requests(Endpoint::VoiceSpeak);
    if (reqs.empty()) return std::string();
    const auto wav =
        wf::base64::decode(
            reqs.front().json()["messages"][1]["content"][1]["input_audio"]["data"].get<std::string>())
            .value_or("");
    const auto l = wf::voice::measure_wav(wav);
    return std::to_string(wav.size()) + " bytes, loudest " + std::to_string(l.loudest_frame_dbfs) +
           " dB, voiced " + std::to_string(l.voiced_seconds) + " s";
  }();
  EXPECT_EQ(said(), std::vector<std::string>{kHeardNothing});
  EXPECT_EQ(new_playbacks(), std::vector<std::string>{kSaidPcm});
  EXPECT_EQ(target.text(), kText);
  EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
}

TEST_F(VoiceEndToEnd, NoMicrophoneOrNoSpeakerIsToldInANotification) {
  struct Case {
    Devices devices;
    const char* notice;
  };
  // The devices are fixed when the app starts, so each case runs its own app. Both end with the
  // same kind of line, and only the notification tells them apart.
  for (const auto& c : {Case{Devices::none, "No microphone is available."},
                        Case{Devices::no_speaker, "No speaker is available."}}) {
    SCOPED_TRACE(c.notice);
    auto app = start("auto", c.devices);
    TextViewWindow target("wf-e2e-target");
    select_all(target, kText);
    set_clipboard(kUserHad);
    const std::size_t before = notices(c.notice);
    ask(*app, target, "[Wrenfold] Voice question ended: ");
    EXPECT_TRUE(wait_until([&] { return notices(c.notice) > before; }, 5s)) << notifications();
    EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
    EXPECT_EQ(app->output().find("Uncaught"), std::string::npos) << app->output();
    // The app is made to exit from its tray menu and waited for, so the next case does not start a
    // second one beside it.
    choose_from_tray(1);
    app->wait_exit(10s);
  }
}

// The paste goes to the window that held the selection, whichever window has the focus by then,
// and only while the selection there is still the captured text.
TEST_F(VoiceEndToEnd, TheFixGoesOnlyIntoTheSelectionItWasAskedAbout) {
  auto app = start("auto");
  TextViewWindow target("wf-e2e-target");
  TextViewWindow other("wf-e2e-other");
  other.set_text("other window");
  set_long_answer(1);  // time to click elsewhere while the first answer plays
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool pasted;
  };
  // In the first case the selection survives the loss of focus, so the paste still goes to it. In
  // the second, select(3, 3) collapses the selection, and the text must stay as it was.
  for (const auto& c : {Case{"another window took the focus", [&] { other.focus(); }, true},
                        Case{"the user clicked into the text",
                             [&] {
                               target.focus();
                               target.select(3, 3);
                             },
                             false}}) {
    SCOPED_TRACE(c.name);
    select_all(target, kText);
    set_clipboard(kUserHad);
    set_intents({"FIX"});
    fake.clear_requests();
    const std::size_t before = notices("nothing was pasted");
    const std::size_t from = app->output().size();
    ASSERT_TRUE(target.focus());
    sh("xdotool key ctrl+alt+v");
    ASSERT_TRUE(wait_until(
        [&] { return app->output().find("[Penmoor] Response: Answer 1", from) != std::string::npos; }));
    c.meanwhile();
    // The two cases end with different sentences, so the wait is for any one sentence. The bound
    // leaves room for the six-second first answer.
    ASSERT_TRUE(wait_until([&] { return said().size() == 1; }, 20s)) << app->output().substr(from);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(other.text(), "other window");
    if (c.pasted) {
      EXPECT_EQ(target.text(), kFixed);
      EXPECT_EQ(said(), std::vector<std::string>{kDoneAuto});
      EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
    } else {
      EXPECT_EQ(target.text(), kText);
      // Only the claim of success is ruled out here; the exact wording is left open.
      EXPECT_NE(said()[0], kDoneAuto);
      EXPECT_EQ(clipboard(), kFixed);  // left there for the user
      EXPECT_TRUE(wait_until([&] { return notices("nothing was pasted") > before; }));
    }
    new_playbacks();
  }
}

// Confirm mode with two target windows: the user clicks into the second while the popup shows.
TEST_F(VoiceEndToEnd, ConfirmModePastesIntoTheWindowOfTheSelectionOrNowhere) {
  auto app = start("confirm");
  TextViewWindow other("wf-e2e-other");
  other.set_text("other window");
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "the window was closed" : "the focus moved to another window");
    // Held by pointer so that the window can be destroyed in the middle of the road, while the
    // popup is open.
    auto target = std::make_unique<TextViewWindow>("wf-e2e-target");
    select_all(*target, "I recieve teh letter.");
    set_clipboard(kUserHad);
    const std::size_t before = notices("was closed, so nothing was pasted");
    ASSERT_TRUE(target->focus());
    sh("xdotool key ctrl+alt+d");
    std::string popup = wait_window("Wrenfold \u2014 Correction");
    ASSERT_FALSE(popup.empty()) << app->output();
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(other.focus());
    if (closed) target.reset();
    std::this_thread::sleep_for(300ms);
    // The other window has the focus at this point, so the popup is activated first. --sync waits
    // until that has happened; otherwise Return could land in the other window.
    sh("xdotool windowactivate --sync " + popup + " key Return");
    ASSERT_TRUE(wait_until([&] { return window_ids("Wrenfold \u2014 Correction").empty(); }, 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(other.text(), "other window");
    if (!closed) {
      EXPECT_TRUE(wait_until([&] { return target->text() == "I receive the letter."; }, 5s))
          << target->text();
      EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
    } else {
      // With no window left to paste into, the correction takes the place of the user's text on
      // the clipboard, so the work is not lost.
      EXPECT_EQ(clipboard(), "I receive the letter.");
      EXPECT_TRUE(wait_until([&] { return notices("was closed, so nothing was pasted") > before; }));
    }
  }
  // The voice command's confirm road too.
  TextViewWindow target("wf-e2e-target");
  select_all(target, kText);
  set_clipboard(kUserHad);
  set_intents({"FIX"});
  ASSERT_TRUE(target.focus());
  sh("xdotool key ctrl+alt+v");
  // In confirm mode a FIX verdict leads to the popup instead of a direct paste. The longer bound
  // covers the spoken conversation that comes first.
  std::string popup = wait_window("Wrenfold \u2014 Correction", 20s);
  ASSERT_FALSE(popup.empty()) << app->output();
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(other.focus());
  sh("xdotool windowactivate --sync " + popup + " key Return");
  EXPECT_TRUE(wait_until([&] { return target.text() == kFixed; }, 5s)) << target.text();
  EXPECT_EQ(other.text(), "other window");
  EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
}

// The correction command's roads that end without a paste give the clipboard back.
TEST_F(VoiceEndToEnd, CorrectionRoadsWithoutAPasteGiveTheClipboardBack) {
  auto app = start("confirm");
  TextViewWindow target("wf-e2e-target");
  struct Case {
    const char* name;
    std::string text;
    std::function<void()> setup;
    const char* end_line;
  };
  for (const auto& c :
       {Case{"no change needed", "The end.", [] {}, "[Penmoor] No changes needed."},
        Case{"a failed request", "teh end", [&] { fake.push(Endpoint::Correct, Reply::status_only(500)); },
             "[Wrenfold] Correction failed: "},
        Case{"Escape in the popup", "teh end", [] {}, "[Penmoor] Correction rejected."}}) {
    SCOPED_TRACE(c.name);
    select_all(target, c.text);
    set_clipboard(kUserHad);
    // Runs before the hotkey, because the failing reply must already be queued when the correction
    // request arrives.
    c.setup();
    const std::size_t from = app->output().size();
    ASSERT_TRUE(target.focus());
    sh("xdotool key ctrl+alt+d");
    // Only this case needs an answer to the popup; the other two reach their end line without any
    // key.
    if (std::string(c.name) == "Escape in the popup") {
      std::string popup = wait_window("Wrenfold \u2014 Correction");
      ASSERT_FALSE(popup.empty());
      std::this_thread::sleep_for(600ms);
      sh("xdotool windowactivate --sync " + popup + " key Escape");
    }
    ASSERT_TRUE(wait_until([&] { return app->output().find(c.end_line, from) != std::string::npos; }, 10s))
        << app->output().substr(from);
    EXPECT_TRUE(wait_until([] { return clipboard() == kUserHad; })) << clipboard();
    EXPECT_EQ(target.text(), c.text);
  }
}

}  // namespace

namespace {

// An image copied before a correction is on the clipboard again afterwards, byte for byte, whether
// the correction was pasted or not.
TEST_F(VoiceEndToEnd, AnImageOnTheClipboardComesBack) {
  auto app = start("confirm");
  TextViewWindow target("wf-e2e-target");
  const fs::path png = audio_.path() / "copied.png";
  sh("convert -size 12x9 gradient:red-blue '" + png.string() + "'");
  const std::string bytes = wf::test::read_file(png);
  // Without this, a failed convert would leave an empty string, which an empty clipboard would
  // match, and the test would pass without an image.
  ASSERT_FALSE(bytes.empty());
  auto image_on_clipboard = [] {
    // The time limit keeps a clipboard owner that does not answer from blocking the test.
    return sh("timeout 5 xclip -o -selection clipboard -t image/png 2>/dev/null");
  };
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "kept");
    select_all(target, "I recieve teh letter.");
    // An X selection exists only as long as its owner serves it, so xclip stays in the background,
    // with -loops 0 for any number of requests. Its output is redirected so that it does not hold
    // the shell's pipe open. It is started again for each round, as the app may own the clipboard
    // after the previous one.
    sh("xclip -i -selection clipboard -t image/png -loops 0 '" + png.string() + "' >/dev/null 2>&1 &");
    // xclip starts in the background, so the test waits until the image can be read back before
    // the hotkey makes the app save the clipboard.
    ASSERT_TRUE(wait_until([&] { return image_on_clipboard() == bytes; }));
    ASSERT_TRUE(target.focus());
    sh("xdotool key ctrl+alt+d");
    std::string popup = wait_window("Wrenfold \u2014 Correction");
    ASSERT_FALSE(popup.empty()) << app->output();
    std::this_thread::sleep_for(600ms);
    sh("xdotool windowactivate --sync " + popup + " key " + (accept ? "Return" : "Escape"));
    EXPECT_TRUE(wait_until([&] { return image_on_clipboard() == bytes; }, 5s));
    EXPECT_EQ(target.text(), accept ? "I receive the letter." : "I recieve teh letter.");
  }
}

}  // namespace
