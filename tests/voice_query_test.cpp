// SPDX-License-Identifier: GPL-3.0-or-later
// The voice command end to end inside the process: the fake desktop holds the selection, the fake
// backend on loopback answers (and records) every request, the fake audio device hands out known
// recordings and keeps what is played, and windows open on the fake toolkit through the real
// dispatcher, where the test answers them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>

#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/auth.h"
#include "account/errors.h"
#include "correction/clipboard_utils.h"
#include "correction/correction_command.h"
#include "platform/audio_device.h"
#include "platform/services.h"
#include "shell/hotkeys.h"
#include "storage/app_state.h"
#include "storage/config.h"
#include "support/capture.h"
#include "support/fake_audio.h"
#include "support/fake_backend.h"
#include "support/fake_desktop.h"
#include "support/fake_toolkit.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "voice/voice.h"
#include "voice/voice_query.h"
#include "windows/popup.h"
#include "windows/webview_dispatch.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using wf::test::Endpoint;
using wf::test::FakeAudioDevice;
using wf::test::FakeBackend;
using wf::test::Reply;
using Lines = std::vector<std::string>;

namespace {

// Written out here character for character, not taken from the code.
const std::string kSystemPrompt =
    "You are a friendly writing helper for someone with dyslexia.\n"
    "They have selected some text and are asking you a spoken question about it \xE2\x80\x94\n"
    "usually whether it's spelled or written correctly.\n"
    "\n"
    "Answer briefly and conversationally, like a person would, not like a checklist.\n"
    "If the text has spelling, grammar, or word-order problems, say so clearly\n"
    "(e.g. \"No, a couple of things are off\") and mention that you can fix it for\n"
    "them if they'd like. If it's correct, just say so warmly and briefly.\n"
    "Keep your answer under 3 sentences.\n";

// Compared with the last message of the intent requests, so a change of wording or line breaks in
// the code shows up here.
const std::string kIntentPrompt =
    "Based on the conversation so far, especially the user's most recent spoken message, reply with exactly "
    "one "
    "word:\nSTOP - if the user is asking to stop, cancel, or end the conversation\nFIX - if the user is "
    "agreeing "
    "to have their text corrected/fixed\nCONTINUE - anything else\nReply with only that one word, nothing "
    "else.";

// The handler strips this prefix to recover the sentence, and say() adds it to expected sentences,
// so both sides must use the same text.
const std::string kSayPrefix = "Say exactly this, naturally: ";

const std::string G = "[Wrenfold] Grabbing selected text...";
// The seconds match the recordings: 4 s goes with 64,000 frames and the 2 s yes-or-no prompt with
// 32,000, which is 16,000 frames a second.
const std::string LQ = "[Penmoor] Listening for 4s \u2014 ask your question now...";
const std::string LT = "[Penmoor] Listening for 4s \u2014 your turn...";
const std::string LYN = "[Penmoor] Listening for 2s \u2014 yes or no...";
// The number comes from the backend's handler, which counts the earlier answers in the request, so
// the log shows which turn a line belongs to.
std::string R(int k) {
  return "[Penmoor] Response: Answer " + std::to_string(k);
}
std::string I(const std::string& intent) {
  return "[Penmoor] Detected intent: " + intent;
}

// These sentences are spoken, not logged: the tests look for them in the speak requests and not
// among the output lines.
const std::string kNoChange = "Okay, I won't change anything.";
const std::string kDoneAuto = "Done \u2014 I've fixed it and pasted the corrected version in.";
const std::string kDoneConfirm = "Done \u2014 I've pasted the corrected version in.";
const std::string kSorry = "Sorry, something went wrong checking that.";

// The PCM of answer k, and of every sentence that speak() has said.
std::string pcm_of_answer(int k) {
  return std::string{static_cast<char>(k), '\x10'};
}
// Answers start with their number and end in 0x10, so these two bytes cannot be mistaken for one.
// The length is given because the first byte is a NUL.
const std::string kSaidPcm("\x00\x80", 2);

// Puts transcript and audio into a single chunk, followed by the blank line and the end marker
// that complete a stream.
Reply spoken(const std::string& transcript, const std::string& pcm) {
  json audio = {{"data", FakeBackend::base64(pcm)}, {"transcript", transcript}};
  json chunk = {{"choices", json::array({{{"index", 0}, {"delta", {{"audio", audio}}}}})}};
  return Reply::stream({"data: " + chunk.dump(), "", "data: [DONE]"});
}

// n is the number of the recording on the fake device, counted from 1, so a body shows exactly
// which recording it carries. The default length is that of a question or follow-up.
ordered_json audio_item(int n, std::size_t frames = 64000) {
  ordered_json item;
  item["type"] = "input_audio";
  item["input_audio"] = ordered_json{{"data", FakeAudioDevice::recording_b64(n, frames)}, {"format", "wav"}};
  return item;
}

// The conversation as the k-th answer request must carry it.
ordered_json conversation_for_answer(const std::string& selected, int k) {
  ordered_json c = ordered_json::array();
  c.push_back(ordered_json{{"role", "system"}, {"content", kSystemPrompt}});
  ordered_json text;
  text["type"] = "text";
  text["text"] = "Selected text: \"" + selected + "\"";
  // The selection is quoted in the first user message alone; later user messages hold just a
  // recording.
  c.push_back(ordered_json{{"role", "user"}, {"content", ordered_json::array({text, audio_item(1)})}});
  // Each earlier turn adds the answer and the recording that followed it. For k = 3 the list is
  // system, question, Answer 1, recording 2, Answer 2, recording 3: six messages, twice k.
  for (int i = 1; i < k; ++i) {
    c.push_back(ordered_json{{"role", "assistant"}, {"content", "Answer " + std::to_string(i)}});
    c.push_back(ordered_json{{"role", "user"}, {"content", ordered_json::array({audio_item(i + 1)})}});
  }
  return c;
}

// Serves for comparing whole bodies as text, with the member order messages, voice, mode.
std::string speak_body(const ordered_json& messages) {
  return ordered_json{{"messages", messages}, {"voice", "alloy"}, {"mode", "speak"}}.dump();
}

// The process-wide dispatcher takes no tasks once stopped, so one loop serves every test of this
// binary, with one toolkit that is in place before the loop starts; the loop's thread is detached,
// as the system's own threads are.
std::shared_ptr<wf::test::FakeToolkit> shared_toolkit() {
  // Created on first use and kept for the rest of the process, so windows of earlier tests stay
  // counted in it.
  static const auto toolkit = std::make_shared<wf::test::FakeToolkit>();
  return toolkit;
}
void start_dispatcher_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The toolkit is installed before the thread starts, so the loop cannot begin with another
    // one.
    wf::platform::services().toolkit = shared_toolkit();
    std::thread([] { wf::webview_dispatch::dispatcher_entry(); }).detach();
  });
}

// A test sets up the selection and the backend's answers, then start() runs the command on its own
// thread while the test answers windows. finish() waits for the end and keeps the output, which
// lines() and the other helpers read back. run() does both when no window needs an answer.
class VoiceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.install();
    wf::popup::set_speech(wf::voice::speak);  // as the start-up sequence sets it
    // A new store keeps settings of one test from reaching the next. It is made after the member
    // appdata has pointed APPDATA at the temporary directory.
    wf::app_state::use_store(wf::app_state::make_store());
    fake.sign_in();
    // Removes the sign-in from the record, so tests can check that a command sent nothing.
    fake.clear_requests();
    start_dispatcher_once();
    // The toolkit outlives the test, so its count at this moment is the zero point for
    // windows_opened().
    windows_before = toolkit->created().size();

    // Answers of the conversation are numbered; sentences to say come back with kSaidPcm.
    fake.set_handler(Endpoint::VoiceSpeak, [](const wf::test::RecordedRequest& r) {
      const json body = r.json();
      const json& content = body["messages"].back()["content"];
      // A last message with string content is a sentence to say; an answer request ends with a
      // list of parts instead. The sentence without its prefix becomes the transcript.
      if (content.is_string()) return spoken(content.get<std::string>().substr(kSayPrefix.size()), kSaidPcm);
      // The answer's number is one more than the answers already in the conversation: a request
      // with two assistant messages gets "Answer 3".
      int k = 1;
      for (const auto& m : body["messages"])
        if (m["role"] == "assistant") ++k;
      return spoken("Answer " + std::to_string(k), pcm_of_answer(k));
    });
    fake.set_classifier([this](const json& body) {
      // The backend calls this while the test's thread may be filling the queues, so both sides
      // take the mutex.
      std::lock_guard lock(m);
      // The two kinds of classification arrive at one endpoint. The opening words of the first
      // message show which queue must answer.
      const bool yes_no =
          body["messages"][0]["content"].get<std::string>().starts_with("Listen to the audio.");
      auto& queue = yes_no ? yes_no_answers : intents;
      // With nothing queued the reply is neutral, so a conversation goes on until something else
      // ends it. The road with eight answers relies on this.
      if (queue.empty()) return std::string(yes_no ? "unclear" : "continue");
      std::string a = queue.front();
      queue.pop_front();
      return a;
    });
    // A known value that appears in no selection or correction, so a test can tell whether the
    // user's clipboard came back.
    desk.desktop->set_clipboard("C");
    wf::correction::icon_ref().set(icon);
  }

  void TearDown() override {
    // The command reaches the icon through a process-wide reference, while the icon writes to this
    // fixture's log, so the reference is cleared before both go away.
    wf::correction::icon_ref().set(nullptr);
    wf::config::replace(saved_config);
  }

  // The notifications shown, as "notify Wrenfold: MESSAGE".
  Lines notified() const { return desk.log->with_prefix("notify"); }

  // The fixed text on both sides shows that a paste replaced the selection and nothing around it.
  void select(const std::string& text) { desk.desktop->set_document("Before: ", text, " :after"); }

  std::future<void> start() {
    // Capturing begins before the thread does, so the first log line is not lost.
    out.emplace(wf::test::OutputCapture::Stream::out);
    err.emplace(wf::test::OutputCapture::Stream::err);
    // The async policy forces a separate thread. A deferred call would not start until finish(),
    // and a test that waits for a window would wait in vain.
    return std::async(std::launch::async, [] { wf::voice_query::handle_voice_check(); });
  }
  // Waits for the command to end, then stops capturing (so that failures show), also when the
  // command leaves with an error.
  void finish(std::future<void>& done) {
    try {
      // get() rethrows what the command threw, which is how expect_leaves sees its error type.
      done.get();
    } catch (...) {
      stop_capture();
      throw;
    }
    stop_capture();
  }
  void stop_capture() {
    // The text is copied out before the capture is destroyed. The checks on the optionals make a
    // call without a running capture harmless.
    if (out) out_text = out->text();
    if (err) err_text = err->text();
    out.reset();
    err.reset();
  }
  void run() {
    auto done = start();
    finish(done);
  }
  template <typename Error>
  void expect_leaves(std::future<void>& done) {
    // The check is made on finish(), so the output is available afterwards even though the command
    // threw.
    EXPECT_THROW(finish(done), Error);
  }

  // The tagged log lines the command wrote.
  Lines lines() const {
    // Keeps the lines with one of the two tags and drops other output, in the order it was
    // written.
    Lines result;
    std::istringstream in(out_text);
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("[Wrenfold] ") || l.starts_with("[Penmoor] ")) result.push_back(l);
    return result;
  }

  // The sentences said through speak(), in order.
  Lines said() const {
    Lines result;
    for (const auto& r : fake.requests(Endpoint::VoiceSpeak)) {
      const json body = r.json();
      const json& content = body["messages"].back()["content"];
      // The prefix stays on the sentence, so expected values go through say() before they are
      // compared.
      if (content.is_string()) result.push_back(content.get<std::string>());
    }
    return result;
  }
  static Lines say(const Lines& sentences) {
    Lines r;
    for (const auto& s : sentences) r.push_back(kSayPrefix + s);
    return r;
  }

  // The answer requests of the conversation (speak() requests left out).
  std::vector<wf::test::RecordedRequest> answer_requests() const {
    // The counterpart of said(): a request whose last content is not a string belongs to the
    // conversation.
    std::vector<wf::test::RecordedRequest> result;
    for (const auto& r : fake.requests(Endpoint::VoiceSpeak))
      if (!r.json()["messages"].back()["content"].is_string()) result.push_back(r);
    return result;
  }

  std::vector<std::string> played() const {
    std::vector<std::string> r;
    for (const auto& p : audio->played()) {
      // The rate is checked on each playback here, so tests can compare the bytes alone.
      EXPECT_EQ(p.samplerate, 24000);
      r.push_back(p.pcm);
    }
    return r;
  }

  void set_intents(std::deque<std::string> v) {
    std::lock_guard lock(m);
    intents = std::move(v);
  }
  void set_yes_no(std::deque<std::string> v) {
    std::lock_guard lock(m);
    yes_no_answers = std::move(v);
  }

  // The window once it is fully built: the dispatcher has finished the task that made it (and set
  // up its closed handler) when it runs the next one.
  std::shared_ptr<wf::test::FakeWindow> window(const std::string& title) {
    auto w = toolkit->wait_for_window(title, 10s);
    // Windows are built on the dispatcher's thread and become visible to the toolkit before their
    // handlers are set. Waiting for an empty task puts this thread behind the one that built the
    // window; closing it earlier could go unnoticed.
    wf::webview_dispatch::run_and_wait([](const wf::webview_dispatch::SetResult& set) { set(true); });
    return w;
  }
  void close_window(const std::string& title) {
    auto w = window(title);
    ASSERT_TRUE(w) << "no window " << title;
    // Closes the window as the user would, not through a button of the page.
    w->close_by_other_means();
  }
  // Accepting goes through the bridge like the page's own button; declining is simply closing the
  // window. The popup must close in both cases.
  void answer_popup(bool accept) {
    auto w = window("Wrenfold \u2014 Correction");
    ASSERT_TRUE(w) << "no popup";
    if (accept)
      EXPECT_TRUE(wf::test::call_bridge(*w, "accept").ok);
    else
      w->close_by_other_means();
    EXPECT_TRUE(w->wait_closed());
  }

  // Taken before SetUp installs the backend, so TearDown can put back what was there before the
  // test.
  const wf::config::Values saved_config = wf::config::values();
  wf::test::TempDir data;
  wf::test::ScopedEnv appdata{"APPDATA", data.str().c_str()};
  FakeBackend fake;
  wf::test::ScopedDesktopServices desk;
  wf::test::ScopedAudioDevice audio;
  // Declared after desk because it shares desk's log, which puts tray changes and notifications
  // into one sequence.
  std::shared_ptr<wf::test::RecordingTrayIcon> icon = std::make_shared<wf::test::RecordingTrayIcon>(desk.log);
  std::shared_ptr<wf::test::FakeToolkit> toolkit = shared_toolkit();
  std::size_t windows_before = 0;
  // The windows this test opened.
  std::size_t windows_opened() const { return toolkit->created().size() - windows_before; }
  // Optional, because a capture exists just while a command runs; outside that time output goes to
  // the console and failures are visible.
  std::optional<wf::test::OutputCapture> out, err;
  std::string out_text, err_text;
  // Guards the two answer queues, which the backend's classifier empties while a command runs.
  std::mutex m;
  std::deque<std::string> intents, yes_no_answers;
};

const std::string kSelection = "I beleive teh cat sat on teh mat";
// The default corrector changes "teh" and nothing else, which is why "beleive" is still wrong in
// the corrected text.
const std::string kCorrected = "I beleive the cat sat on the mat";  // the fake's default corrector

// ---------------------------------------------------------------- the conversation's roads

enum class Popup { None, Accept, Close };

// One way through a conversation: the answers and settings that lead into it, and the log lines,
// speech and paste that must come out.
struct Road {
  std::string name;
  std::deque<std::string> intents;  // what the backend classifies, from the second answer on
  bool auto_fix;
  std::string mode;
  Popup popup;
  bool unchanged;  // the correction comes back equal to the selection once trimmed
  // The complete list of tagged lines in order, so an additional line fails the test as well as a
  // missing one.
  Lines lines;
  Lines said;
  bool pasted;
};
// Test names carry the case; gtest need not print its bytes.
void PrintTo(const Road& c, std::ostream* os) {
  *os << c.name;
}

class ConversationRoad : public VoiceCommand, public ::testing::WithParamInterface<Road> {};

TEST_P(ConversationRoad, LinesSpeechPasteAndRequests) {
  const Road& road = GetParam();
  // Both settings are stored before the command starts; the command looks them up when the user
  // agrees to a fix.
  wf::app_state::store()->set_voice_auto_fix(road.auto_fix);
  wf::app_state::store()->set_correction_mode(road.mode);
  set_intents(road.intents);
  // The white space around the returned text checks that correction and selection are compared
  // after trimming.
  if (road.unchanged) fake.set_corrector([](const std::string& t) { return "  " + t + "\n"; });
  select(kSelection);

  auto done = start();
  // The popup has to be answered between start and finish, because the command waits for it and
  // finish() would wait for the command.
  if (road.popup != Popup::None) answer_popup(road.popup == Popup::Accept);
  finish(done);

  EXPECT_EQ(lines(), road.lines);
  EXPECT_EQ(said(), say(road.said));
  EXPECT_EQ(desk.desktop->document(), "Before: " + (road.pasted ? kCorrected : kSelection) + " :after");
  // What the user had copied is back, whether the road pasted or not.
  EXPECT_EQ(desk.desktop->clipboard(), "C");
  EXPECT_TRUE(notified().empty());
  if (road.popup == Popup::None) {
    EXPECT_EQ(windows_opened(), 0u);
  }

  // Every answer request carries the whole conversation so far, every recording included.
  const auto answers = answer_requests();
  // The number of answers is taken from the requests. The log lines, checked above, already fix
  // how many there should be.
  const int n = static_cast<int>(answers.size());
  for (int k = 1; k <= n; ++k)
    EXPECT_EQ(answers[k - 1].body, speak_body(conversation_for_answer(kSelection, k))) << "answer " << k;
  // From the second answer on, the intent request is that conversation with the answer appended.
  const auto classify = fake.requests(Endpoint::VoiceClassify);
  // The first answer is logged as CONTINUE without asking the backend, so n answers lead to n - 1
  // intent requests: seven for the eight of the longest road.
  ASSERT_EQ(classify.size(), static_cast<std::size_t>(std::max(0, n - 1)));
  // The first intent request belongs to the second answer, hence the index k - 2.
  for (int k = 2; k <= n; ++k) {
    ordered_json msgs = conversation_for_answer(kSelection, k);
    msgs.push_back(ordered_json{{"role", "assistant"}, {"content", "Answer " + std::to_string(k)}});
    msgs.push_back(ordered_json{{"role", "system"}, {"content", kIntentPrompt}});
    // The instruction follows the answer as a system message, and there is no voice member. If it
    // had been left in the conversation, the next answer request checked above would contain it.
    EXPECT_EQ(classify[k - 2].body, (ordered_json{{"messages", msgs}, {"mode", "classify"}}.dump()));
  }
  // Each answer is played, then what was said.
  std::vector<std::string> expected_played;
  for (int k = 1; k <= n; ++k) expected_played.push_back(pcm_of_answer(k));
  // On these roads a sentence is spoken after the last answer, so the two groups can simply follow
  // each other.
  for (std::size_t i = 0; i < road.said.size(); ++i) expected_played.push_back(kSaidPcm);
  EXPECT_EQ(played(), expected_played);
  // One recording before each answer; no follow-up after the last one.
  EXPECT_EQ(audio->recorded_frames(), std::vector<std::size_t>(static_cast<std::size_t>(n), 64000));
  // A recording is written to a file before it is sent. The files hold the user's voice and must
  // be gone when the command ends.
  for (const auto& p : audio->recorded_paths()) EXPECT_FALSE(std::filesystem::exists(p)) << p;
}

// The shared beginning of most roads. Intent is logged after the first answer too, although it was
// not asked for.
const Lines kTwoTurns = {G, LQ, R(1), I("CONTINUE"), LT, R(2)};
Lines two_turns_then(Lines tail) {
  Lines l = kTwoTurns;
  l.insert(l.end(), tail.begin(), tail.end());
  return l;
}

// The listening prompt is missing after the eighth answer: its intent is still judged, and then
// the turn limit ends the conversation instead of another recording.
Lines eight_turns() {
  Lines l = {G, LQ};
  for (int k = 1; k <= 8; ++k) {
    l.push_back(R(k));
    l.push_back(I("CONTINUE"));
    if (k < 8) l.push_back(LT);
  }
  l.push_back("[Penmoor] Conversation ended (reached max follow-up turns).");
  return l;
}

// A FIX leads to a correction only with auto-fix on; with it off the conversation goes on and a
// later STOP still ends it. The mode "auto" pastes at once, and another value, such as
// "sometimes", asks in the popup like "confirm". A declined popup and a fix that changes nothing
// both end without a spoken sentence.
INSTANTIATE_TEST_SUITE_P(
    Voice, ConversationRoad,
    ::testing::Values(
        Road{"StopOnTheSecondAnswer",
             {"stop."},
             true,
             "confirm",
             Popup::None,
             false,
             two_turns_then({I("STOP"), "[Penmoor] Conversation ended (user declined)."}),
             {kNoChange},
             false},
        Road{"FixInAutoMode",
             {"Fix it"},
             true,
             "auto",
             Popup::None,
             false,
             two_turns_then({I("FIX"), "[Penmoor] Correction applied silently (auto mode)."}),
             {kDoneAuto},
             true},
        Road{"FixConfirmedInThePopup",
             {"FIX"},
             true,
             "confirm",
             Popup::Accept,
             false,
             two_turns_then({I("FIX"), "[Penmoor] Correction applied."}),
             {kDoneConfirm},
             true},
        Road{"FixWithAnotherModeValueAsksToo",
             {"FIX"},
             true,
             "sometimes",
             Popup::Accept,
             false,
             two_turns_then({I("FIX"), "[Penmoor] Correction applied."}),
             {kDoneConfirm},
             true},
        Road{"PopupClosedIsDeclined",
             {"FIX"},
             true,
             "confirm",
             Popup::Close,
             false,
             two_turns_then({I("FIX"), "[Penmoor] Correction declined."}),
             {},
             false},
        Road{"FixThatChangesNothingEndsSilently",
             {"FIX"},
             true,
             "auto",
             Popup::None,
             true,
             two_turns_then({I("FIX")}),
             {},
             false},
        Road{"FixWithAutoFixOffGoesOn",
             {"FIX", "STOP"},
             false,
             "auto",
             Popup::None,
             false,
             two_turns_then({I("FIX"), LT, R(3), I("STOP"), "[Penmoor] Conversation ended (user declined)."}),
             {kNoChange},
             false},
        Road{"EightAnswersAtMost", {}, true, "auto", Popup::None, false, eight_turns(), {}, false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- selections

TEST_F(VoiceCommand, BlankSelectionRecordsNothing) {
  // The ideographic space makes sure that blank is judged by Unicode white space and not by ASCII
  // alone.
  select(" \t\u3000\n");
  run();
  const std::string notice = "Nothing is selected. Select some text first, then press the voice hotkey.";
  // The notice appears as a log line and as a notification with the same words, so both are
  // checked.
  EXPECT_EQ(lines(), (Lines{G, "[Penmoor] Nothing selected \u2014 select some text first.",
                            "[Wrenfold] Wrenfold: " + notice}));
  EXPECT_EQ(notified(), Lines{"notify Wrenfold: " + notice});
  EXPECT_TRUE(audio->recorded_frames().empty());
  EXPECT_TRUE(fake.requests().empty());
  // Finding the selection goes through the clipboard, so even this early end has to give the old
  // content back.
  EXPECT_EQ(desk.desktop->clipboard(), "C");
}

TEST_F(VoiceCommand, TheTextItemQuotesTheSelectionUntrimmed) {
  // Spaces, quotes and line breaks at the edges would reveal trimming or escaping in the quoted
  // text.
  const std::string selection = "  teh \"cat\"\n\t";
  select(selection);
  // Intent is first asked for after the second answer, so this STOP still leaves two answer
  // requests to compare.
  set_intents({"STOP"});
  run();
  const auto answers = answer_requests();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].json()["messages"][1]["content"][0]["text"], "Selected text: \"  teh \"cat\"\n\t\"");
  EXPECT_EQ(answers[1].body, speak_body(conversation_for_answer(selection, 2)));
}

// Joins n copies with single spaces, so the word count is exactly n and the limits can be tested
// on both sides.
std::string words(int n, const std::string& word = "word") {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

// Sixty words are the most that still start a conversation. At 61 the text goes to the correction
// service first, and a summary of the changes takes the place of the spoken question.
TEST_F(VoiceCommand, SixtyWordsMakeAConversationSixtyOneTheSummary) {
  select(words(60));
  set_intents({"STOP"});
  run();
  EXPECT_EQ(lines()[1], LQ);
  EXPECT_EQ(answer_requests().size(), 2u);

  fake.clear_requests();
  select(words(61));
  run();
  // The text has no "teh" in it, so the corrector changes nothing and the command ends without
  // listening for a yes.
  EXPECT_EQ(lines(), (Lines{G, "[Wrenfold] Long selection (61 words) \u2014 using summary mode.",
                            "[Penmoor] Summary: Looks correct \u2014 no changes needed."}));
  EXPECT_EQ(fake.count(Endpoint::Correct), 1u);
}

TEST_F(VoiceCommand, SettingsAreReadWhenNeeded) {
  wf::app_state::store()->set_voice_auto_fix(false);
  wf::app_state::store()->set_correction_mode("confirm");
  // Two answers to the intent question are queued: one for the FIX that is passed over and one for
  // the FIX that pastes.
  set_intents({"FIX", "FIX"});
  // The first FIX finds the fix option off; while the user speaks the next follow-up it is switched
  // on, with auto mode, and the second FIX pastes at once.
  audio->on_record = [](int n) {
    // Recording 1 is the question and 2 the first follow-up, so 3 is the one made after the first
    // FIX was passed over.
    if (n == 3) {
      wf::app_state::store()->set_voice_auto_fix(true);
      wf::app_state::store()->set_correction_mode("auto");
    }
  };
  select(kSelection);
  run();
  EXPECT_EQ(lines(), two_turns_then({I("FIX"), LT, R(3), I("FIX"),
                                     "[Penmoor] Correction applied silently (auto mode)."}));
  EXPECT_EQ(desk.desktop->document(), "Before: " + kCorrected + " :after");
}

// Polls each millisecond and gives up after 10 s, so a condition that does not come true fails the
// test instead of hanging it. The steady clock keeps the limit independent of changes to the
// system time.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(VoiceCommand, AConversationAndACorrectionAtTheSameTime) {
  wf::app_state::store()->set_correction_mode("auto");
  wf::app_state::store()->set_hotkey_check("ctrl+alt+d");
  wf::app_state::store()->set_hotkey_voice("ctrl+alt+v");
  // Registering comes after the two settings, because it is the stored key combinations that the
  // presses below must reach.
  wf::hotkeys::_register_hotkeys();
  set_intents({"STOP"});
  // The first answer's playback holds the voice command until the correction has run.
  std::mutex gate;
  std::condition_variable changed;
  bool playing = false, release = false;
  // Runs while the command plays, so waiting here holds the command in the middle of its first
  // answer. The wait ends after 10 s at the latest, which lets the command finish even if the test
  // fails before the release.
  audio->on_play = [&](const FakeAudioDevice::Playback& p) {
    if (p.pcm != pcm_of_answer(1)) return;
    std::unique_lock lock(gate);
    playing = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return release; });
  };
  select(kSelection);
  // The hotkey starts the command here, not start(), so the captures are opened by hand.
  out.emplace(wf::test::OutputCapture::Stream::out);
  err.emplace(wf::test::OutputCapture::Stream::err);

  ASSERT_TRUE(desk.desktop->press("ctrl+alt+v"));
  {
    std::unique_lock lock(gate);
    // The second hotkey must not be pressed until playback has begun; otherwise the correction
    // could run before the conversation and the overlap would go untested.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return playing; }));
  }
  ASSERT_TRUE(desk.desktop->press("ctrl+alt+d"));
  EXPECT_TRUE(eventually([&] {
    // Both conditions are needed: the document shows that the paste happened, the busy flag that
    // the correction has also finished its cleaning up.
    return !wf::hotkeys::_correction_busy() &&
           desk.desktop->document() == "Before: " + kCorrected + " :after";
  }));
  // The gate is still closed, so the voice command must be running. This proves that the
  // correction did not wait for it.
  EXPECT_TRUE(wf::hotkeys::_voice_busy());
  {
    std::lock_guard lock(gate);
    // Set under the mutex, so the waiting playback cannot miss the change between its check and
    // its sleep.
    release = true;
  }
  changed.notify_all();
  // Waiting for the end also matters for the playback hook, which holds references to this
  // function's local variables.
  EXPECT_TRUE(eventually([] { return !wf::hotkeys::_voice_busy(); }));
  stop_capture();

  // The correction writes lines of its own in between at no fixed place, so only the kinds of line
  // that belong to the conversation are compared.
  const Lines voice_lines = [&] {
    Lines l;
    for (const auto& line : lines())
      if (line.starts_with("[Penmoor] Response") || line.starts_with("[Penmoor] Detected") ||
          line.starts_with("[Penmoor] Conversation") || line.starts_with("[Penmoor] Listening"))
        l.push_back(line);
    return l;
  }();
  EXPECT_EQ(voice_lines, (Lines{LQ, R(1), I("CONTINUE"), LT, R(2), I("STOP"),
                                "[Penmoor] Conversation ended (user declined)."}));
  EXPECT_EQ(said(), say({kNoChange}));
  const auto answers = answer_requests();
  ASSERT_EQ(answers.size(), 2u);
  // The conversation goes on with the text it captured at the start, although the document has
  // been corrected meanwhile.
  EXPECT_EQ(answers[1].body, speak_body(conversation_for_answer(kSelection, 2)));
  EXPECT_EQ(fake.count(Endpoint::Correct), 1u);
  // The voice capture found "C" and gave it back when it ended; the correction's capture found the
  // selection the voice capture had left there and put that back after its paste.
  EXPECT_EQ(desk.desktop->clipboard(), "C");
  EXPECT_EQ(err_text, "");
}

// ---------------------------------------------------------------- errors of the answer request

struct AnswerFailure {
  std::string name;
  int status;        // 0: the stream is of the wrong shape
  bool second_turn;  // the failure comes on the second answer
  std::string line;
  std::string report;  // in the report on standard error; empty: no report
};
// Test names carry the case; gtest need not print its bytes.
void PrintTo(const AnswerFailure& c, std::ostream* os) {
  *os << c.name;
}

class AnswerRequestFails : public VoiceCommand, public ::testing::WithParamInterface<AnswerFailure> {};

TEST_P(AnswerRequestFails, EndsWithItsLine) {
  const auto& c = GetParam();
  // Status 0 is not sent. It selects a stream whose audio member is a string where an object
  // belongs.
  const Reply failing = c.status ? Reply::json({{"msg", "no"}}, c.status)
                                 : Reply::stream({R"(data: {"choices":[{"delta":{"audio":"x"}}]})"});
  // Counted in the backend's handler while this thread waits, hence atomic.
  std::atomic<int> calls = 0;
  fake.set_handler(Endpoint::VoiceSpeak, [&](const wf::test::RecordedRequest&) {
    // With second_turn set just call 2 fails; without it the first call already does.
    if (++calls == 2 || !c.second_turn) return failing;
    return spoken("Answer 1", pcm_of_answer(1));
  });
  select(kSelection);
  auto done = start();
  if (c.status == 401) {
    // The 50 ms without a result show that the command stays open until the sign-in window is
    // closed.
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "did not wait for the sign-in window";
    close_window("Wrenfold \u2014 Sign in");
  }
  finish(done);

  // The expected lines stop at the failing request, so the follow-up turn brings the first answer,
  // its CONTINUE and the new prompt with it.
  Lines expected = c.second_turn ? Lines{G, LQ, R(1), I("CONTINUE"), LT, c.line} : Lines{G, LQ, c.line};
  // The daily limit is told as the correction command tells it.
  if (c.status == 429) expected.push_back("[Wrenfold] Wrenfold: You've reached today's usage limit.");
  EXPECT_EQ(lines(), expected);
  // The failed request must not be repeated: one call for a failure on the first answer, two when
  // the first answer succeeded.
  EXPECT_EQ(fake.count(Endpoint::VoiceSpeak), c.second_turn ? 2u : 1u) << "the question was asked again";
  EXPECT_TRUE(said().empty());
  EXPECT_EQ(windows_opened(), c.status == 401 ? 1u : 0u);
  // Failures with a message of their own must leave standard error empty; the unexpected ones also
  // write a report there with the details.
  if (c.report.empty()) {
    EXPECT_EQ(err_text, "");
  } else {
    EXPECT_NE(err_text.find(c.report), std::string::npos)
        << "stderr: [" << err_text << "] stdout: [" << out_text << "]";
  }
}

// The usage limit is tried on both turns, since the second request comes from inside the running
// conversation.
INSTANTIATE_TEST_SUITE_P(
    Voice, AnswerRequestFails,
    ::testing::Values(
        AnswerFailure{"NotSignedIn", 401, false, "[Wrenfold] Not signed in.", ""},
        AnswerFailure{"UsageLimit", 429, false, "[Wrenfold] Daily usage limit reached.", ""},
        AnswerFailure{"UsageLimitLater", 429, true, "[Wrenfold] Daily usage limit reached.", ""},
        AnswerFailure{"ServerError", 500, false, "[Wrenfold] Voice query failed:", "500 Server Error"},
        AnswerFailure{"WrongShape", 0, true, "[Wrenfold] Voice query failed:", "VoiceResponseError"}),
    [](const auto& info) { return info.param.name; });

TEST_F(VoiceCommand, NoConnectionForTheAnswer) {
  select(kSelection);
  auto values = wf::config::values();
  // The port has no listener and the session stays valid, so the recording is made as usual and
  // the connection fails when the question is sent.
  values.WRENFOLD_API_BASE =
      "http://127.0.0.1:" + std::to_string(wf::test::unused_loopback_port()) + "/functions/v1";
  wf::config::replace(values);
  run();
  EXPECT_EQ(
      lines(),
      (Lines{G, LQ, "[Wrenfold] Could not reach Wrenfold's servers.",
             "[Wrenfold] Wrenfold: Could not reach Wrenfold's servers. Check your internet connection."}));
  EXPECT_EQ(err_text, "");
}

// ---------------------------------------------------------------- errors nobody catches here

const std::string kLimitLine = "[Wrenfold] Daily usage limit reached.";
const std::string kLimitNotice = "You've reached today's usage limit.";

// The failures that the correction command tells the user about are told on every step of the
// conversation, not only for the answer request; other failures still leave the command.
TEST_F(VoiceCommand, IntentFailures) {
  for (int status : {401, 429, 500}) {
    SCOPED_TRACE(status);
    fake.clear_requests();
    desk.log->clear();
    // The count is kept for the 401 case, which must open one more window than before.
    const std::size_t windows = windows_opened();
    // The first classification follows the second answer, so this queued failure strikes after two
    // complete turns.
    fake.push(Endpoint::VoiceClassify, Reply::json({{"msg", "no"}}, status));
    select(kSelection);
    auto done = start();
    if (status == 401) {
      close_window("Wrenfold \u2014 Sign in");
      finish(done);
      EXPECT_EQ(lines(), two_turns_then({"[Wrenfold] Not signed in."}));
      EXPECT_EQ(windows_opened(), windows + 1);
    } else if (status == 429) {
      finish(done);
      EXPECT_EQ(lines(), two_turns_then({kLimitLine, "[Wrenfold] Wrenfold: " + kLimitNotice}));
      EXPECT_EQ(notified(), Lines{"notify Wrenfold: " + kLimitNotice});
    } else {
      // A 500 is not among the failures the command explains to the user, so it must come out as
      // an exception and with no notification.
      expect_leaves<wf::platform::HttpStatusError>(done);
      EXPECT_EQ(lines(), kTwoTurns);
      EXPECT_TRUE(notified().empty());
    }
    EXPECT_TRUE(said().empty());
    // The clipboard must be restored on the exception path as well as on the handled ones.
    EXPECT_EQ(desk.desktop->clipboard(), "C");
  }
}

TEST_F(VoiceCommand, FixCorrectionAtTheLimitIsTold) {
  wf::app_state::store()->set_voice_auto_fix(true);
  set_intents({"FIX"});
  // The conversation itself succeeds and the limit is met by the correction request, so the FIX is
  // logged before the limit is reported.
  fake.push(Endpoint::Correct, Reply::status_only(429));
  select(kSelection);
  run();
  EXPECT_EQ(lines(), two_turns_then({I("FIX"), kLimitLine, "[Wrenfold] Wrenfold: " + kLimitNotice}));
  EXPECT_TRUE(said().empty());
  EXPECT_EQ(desk.desktop->document(), "Before: " + kSelection + " :after");
  EXPECT_EQ(desk.desktop->clipboard(), "C");
}

TEST_F(VoiceCommand, RecordingAndPlaybackFailuresLeaveTheCommand) {
  audio->on_record = [](int n) {
    // Recording 2 is the follow-up after the first answer. Its prompt is logged before recording
    // starts, so LT is the last line.
    if (n == 2) throw wf::voice::AudioError("No audio input device is available");
  };
  select(kSelection);
  auto done = start();
  expect_leaves<wf::voice::AudioError>(done);
  EXPECT_EQ(lines(), (Lines{G, LQ, R(1), I("CONTINUE"), LT}));

  audio->on_record = nullptr;
  // The answer is logged before it is played, so R(1) appears although playback fails.
  audio->on_play = [](const FakeAudioDevice::Playback&) {
    throw wf::voice::AudioError("No audio output device is available");
  };
  // The selection is still in place, because the first run ended without pasting. The same
  // document can be used again.
  auto again = start();
  expect_leaves<wf::voice::AudioError>(again);
  EXPECT_EQ(lines(), (Lines{G, LQ, R(1)}));
}

TEST_F(VoiceCommand, AFailingGoodbyeLeavesTheCommand) {
  set_intents({"STOP"});
  std::atomic<int> calls = 0;
  fake.set_handler(Endpoint::VoiceSpeak, [&](const wf::test::RecordedRequest&) {
    const int k = ++calls;
    // Calls 1 and 2 are the answers; call 3 is the sentence said after STOP. The closing line is
    // logged before that sentence is requested, so it is there even though the request fails.
    return k == 3 ? Reply::status_only(503) : spoken("Answer " + std::to_string(k), pcm_of_answer(k));
  });
  select(kSelection);
  auto done = start();
  expect_leaves<wf::platform::HttpStatusError>(done);
  EXPECT_EQ(lines(), two_turns_then({I("STOP"), "[Penmoor] Conversation ended (user declined)."}));
}

// ---------------------------------------------------------------- the long-selection check

// 61 words; `typos` of them are "teh", which the fake's corrector turns into "the".
std::string long_text(int typos) {
  std::string s;
  for (int i = 0; i < 61; ++i) {
    // The two typos are 37 words apart, so they count as two changes and not as one run of changed
    // words.
    const bool typo = (i == 3 && typos >= 1) || (i == 40 && typos >= 2);
    s += (i ? " " : "") + std::string(typo ? "teh" : "word");
  }
  return s;
}

std::string fixed(std::string s) {
  // Each pass replaces the first "teh" that is left, and the loop ends when the search finds none.
  for (std::size_t p; (p = s.find("teh")) != std::string::npos;) s.replace(p, 3, "the");
  return s;
}

const std::string kLong = "[Wrenfold] Long selection (61 words) \u2014 using summary mode.";
const std::string kSummary0 = "Looks correct \u2014 no changes needed.";
const std::string kSummary1 = "I found one thing to fix. Want me to correct it?";
// The number is followed by a fixed wording about the kind of changes, while a single change has a
// sentence without it.
const std::string kSummary2 =
    "I found 2 things to fix \u2014 mostly spelling and wording. Want me to correct it?";
std::string S(const std::string& s) {
  return "[Penmoor] Summary: " + s;
}

// One way through the check of a long selection, from the heard answer to what is logged, said and
// pasted.
struct LongRoad {
  std::string name;
  std::string selection;
  std::string corrected;          // what the paste puts in; equal to selection when nothing is pasted
  std::deque<std::string> heard;  // the yes/no classifier's answers
  std::string mode;
  Popup popup;
  Lines lines;
  Lines said;
  // False when the correction equals the selection, in which case no recording or yes-or-no
  // request may be made.
  bool listens;
};
// Test names carry the case; gtest need not print its bytes.
void PrintTo(const LongRoad& c, std::ostream* os) {
  *os << c.name;
}

class LongSelection : public VoiceCommand, public ::testing::WithParamInterface<LongRoad> {};

TEST_P(LongSelection, Road) {
  const auto& road = GetParam();
  wf::app_state::store()->set_correction_mode(road.mode);
  set_yes_no(road.heard);
  // A selection with doubled spaces gets a corrector that removes the extra ones. The default one
  // works on "teh" and would leave the spacing as it is.
  if (road.selection.find("  ") != std::string::npos) {
    fake.set_corrector([](std::string t) {
      for (std::size_t p; (p = t.find("  ")) != std::string::npos;) t.erase(p, 1);
      return t;
    });
  }
  select(road.selection);
  auto done = start();
  if (road.popup != Popup::None) answer_popup(road.popup == Popup::Accept);
  finish(done);

  EXPECT_EQ(lines(), road.lines);
  EXPECT_EQ(said(), say(road.said));
  EXPECT_EQ(desk.desktop->document(), "Before: " + road.corrected + " :after");
  EXPECT_EQ(fake.count(Endpoint::Correct), 1u);
  // The selection is sent exactly as captured, including its doubled space.
  EXPECT_EQ(fake.last(Endpoint::Correct).json()["text"], road.selection);
  // A long selection must not start a conversation, so the speak requests here are all sentences
  // to say.
  EXPECT_TRUE(answer_requests().empty());
  if (road.listens) {
    // A yes or no gets half the time of a question: 32,000 frames for 2 s.
    EXPECT_EQ(audio->recorded_frames(), std::vector<std::size_t>{32000});
    const auto yes_no = fake.requests(Endpoint::VoiceClassify);
    ASSERT_EQ(yes_no.size(), 1u);
    ordered_json msgs = ordered_json::array();
    msgs.push_back(ordered_json{{"role", "system"},
                                {"content",
                                 "Listen to the audio. Reply with exactly one word: YES if the person is "
                                 "agreeing or confirming, NO if "
                                 "they're declining, UNCLEAR otherwise. Nothing else."}});
    // The recording is the only user content; neither the selection nor the summary goes along.
    msgs.push_back(ordered_json{{"role", "user"}, {"content", ordered_json::array({audio_item(1, 32000)})}});
    EXPECT_EQ(yes_no[0].body, (ordered_json{{"messages", msgs}, {"mode", "classify"}}.dump()));
  } else {
    EXPECT_TRUE(audio->recorded_frames().empty());
    EXPECT_EQ(fake.count(Endpoint::VoiceClassify), 0u);
  }
}

// Doubles the first space of a text without typos, so the characters differ from the correction
// while the words are the same.
const std::string kSpaced = [] {
  std::string s = long_text(0);
  return s.replace(s.find(' '), 1, "  ");
}();

// The respaced case shows that listening depends on the text and not on the summary: no change of
// words is counted, yet there is something to paste and the user is asked. "hmm" is unclear and
// treated like a no. A yes still leads to the popup in confirm mode.
INSTANTIATE_TEST_SUITE_P(
    Voice, LongSelection,
    ::testing::Values(
        LongRoad{"UnchangedEndsWithoutListening",
                 long_text(0),
                 long_text(0),
                 {},
                 "auto",
                 Popup::None,
                 Lines{G, kLong, S(kSummary0)},
                 {kSummary0},
                 false},
        LongRoad{"RespacedListensAndPastes",
                 kSpaced,
                 long_text(0),
                 {"yes."},
                 "auto",
                 Popup::None,
                 Lines{G, kLong, S(kSummary0), LYN, "[Penmoor] Heard: YES",
                       "[Penmoor] Correction applied silently (auto mode)."},
                 {kSummary0, kDoneAuto},
                 true},
        LongRoad{"TwoChangesAnsweredNo",
                 long_text(2),
                 long_text(2),
                 {"Nope"},
                 "auto",
                 Popup::None,
                 Lines{G, kLong, S(kSummary2), LYN, "[Penmoor] Heard: NO"},
                 {kSummary2, kNoChange},
                 true},
        LongRoad{"UnclearCountsAsNo",
                 long_text(2),
                 long_text(2),
                 {"hmm"},
                 "auto",
                 Popup::None,
                 Lines{G, kLong, S(kSummary2), LYN, "[Penmoor] Heard: UNCLEAR"},
                 {kSummary2, kNoChange},
                 true},
        LongRoad{"OneChangeConfirmed",
                 long_text(1),
                 fixed(long_text(1)),
                 {"YES"},
                 "confirm",
                 Popup::Accept,
                 Lines{G, kLong, S(kSummary1), LYN, "[Penmoor] Heard: YES", "[Penmoor] Correction applied."},
                 {kSummary1, kDoneConfirm},
                 true},
        LongRoad{"PopupClosedIsDeclined",
                 long_text(2),
                 long_text(2),
                 {"yes"},
                 "confirm",
                 Popup::Close,
                 Lines{G, kLong, S(kSummary2), LYN, "[Penmoor] Heard: YES", "[Penmoor] Correction declined."},
                 {kSummary2},
                 true}),
    [](const auto& info) { return info.param.name; });

TEST_F(VoiceCommand, LongSelectionCorrectionFailuresAreSaidSorry) {
  struct Case {
    Reply reply;
    Lines lines;
  };
  // Status errors contain the address of the request, so the expected line is built from this
  // backend's own URL.
  const std::string url = fake.url() + "/functions/v1/correct";
  for (const auto& c :
       {Case{Reply::status_only(500), {"[Penmoor] Correction failed: 500 Server Error for url: " + url}},
        Case{Reply::status_only(429),
             {"[Penmoor] Correction failed: Daily usage limit reached.",
              "[Wrenfold] Wrenfold: " + kLimitNotice}}}) {
    // said() reads the recorded requests, so the first case's apology must be removed before the
    // second case runs.
    fake.clear_requests();
    fake.push(Endpoint::Correct, c.reply);
    select(long_text(2));
    run();
    Lines expected{G, kLong};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines(), expected);
    // The apology is spoken even when the usage limit was the cause; the details are left to the
    // log and the notification.
    EXPECT_EQ(said(), say({kSorry}));
  }
}

TEST_F(VoiceCommand, LongSelectionAboveTheCorrectionLimit) {
  // One word above the limit of 2,000. The length is checked before sending, so the correction
  // service sees no request, but the apology is still spoken.
  select(words(2001));
  run();
  EXPECT_EQ(lines(),
            (Lines{G, "[Wrenfold] Long selection (2001 words) \u2014 using summary mode.",
                   "[Penmoor] Correction failed: Selection too long: 2001 words",
                   "[Wrenfold] Wrenfold: That selection is too long (2001 words, max 2000). Try a smaller "
                   "portion."}));
  EXPECT_EQ(said(), say({kSorry}));
  EXPECT_EQ(fake.count(Endpoint::Correct), 0u);
}

// Speech needs a session too, so here the apology is left out and the sign-in window takes its
// place. The log line ends after the colon because this error has no text.
TEST_F(VoiceCommand, LongSelectionSignedOutHearsNothingAndGetsTheSignInWindow) {
  wf::auth::sign_out();
  select(long_text(2));
  auto done = start();
  close_window("Wrenfold \u2014 Sign in");
  finish(done);
  EXPECT_EQ(lines(), (Lines{G, kLong, "[Penmoor] Correction failed: ", "[Wrenfold] Not signed in."}));
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(played().empty());
}

TEST_F(VoiceCommand, LongSelectionYesNoFailureSaysNothingMore) {
  // The summary has already been said when this reply is used, so the failure is logged and no
  // second sentence follows.
  fake.push(Endpoint::VoiceClassify, Reply::status_only(502));
  select(long_text(2));
  run();
  EXPECT_EQ(lines(), (Lines{G, kLong, S(kSummary2), LYN,
                            "[Penmoor] Yes/no check failed: 502 Server Error for url: " + fake.url() +
                                "/functions/v1/voice"}));
  EXPECT_EQ(said(), say({kSummary2}));
  EXPECT_EQ(desk.desktop->document(), "Before: " + long_text(2) + " :after");
}

TEST_F(VoiceCommand, LongSelectionUnguardedStepsReachTheCommand) {
  // The summary cannot be said: the command logs the limit and ends.
  std::atomic<int> calls = 0;
  // The correction succeeds and the first thing to be spoken meets the limit. One call shows that
  // the command does not try to say an apology through the same failing service.
  fake.set_handler(Endpoint::VoiceSpeak, [&](const wf::test::RecordedRequest&) {
    ++calls;
    return Reply::status_only(429);
  });
  select(long_text(2));
  run();
  EXPECT_EQ(lines(), (Lines{G, kLong, S(kSummary2), kLimitLine, "[Wrenfold] Wrenfold: " + kLimitNotice}));
  EXPECT_EQ(calls, 1);

  // A recording that fails is no kind the command handles: it leaves the command.
  fake.clear_handler(Endpoint::VoiceSpeak);
  // The selection is unchanged from the first run. This time the summary is spoken and the failure
  // comes when the yes or no is to be recorded.
  audio->on_record = [](int) { throw wf::voice::AudioError("No audio input device is available"); };
  auto done = start();
  expect_leaves<wf::voice::AudioError>(done);
}

// ---------------------------------------------------------------- silence, the hotkey, devices

const std::string kHeardNothing = "I didn't hear anything, so I'll leave it there.";
// Logged instead of an intent line, since a silent recording is not sent for judgement.
const std::string kHeardNothingLine = "[Penmoor] Heard nothing \u2014 conversation ended.";

TEST_F(VoiceCommand, ASilentRecordingIsNotSentAndEndsTheConversation) {
  struct Case {
    int silent;  // the silent recording of the run: 1 the question, 2 the first follow-up
    Lines lines;
    std::size_t answers;
  };
  for (const auto& c : {Case{1, {G, LQ, kHeardNothingLine}, 0},
                        Case{2, {G, LQ, R(1), I("CONTINUE"), LT, kHeardNothingLine}, 1}}) {
    SCOPED_TRACE(c.silent);
    fake.clear_requests();
    // The device numbers recordings across both runs, so those already made are added. The first
    // case marks 0 + 1 = 1; it makes one recording, so the second marks 1 + 2 = 3.
    audio->silent = {static_cast<int>(audio->recorded_frames().size()) + c.silent};
    const std::size_t played_before = audio->played().size();
    select(kSelection);
    run();
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(answer_requests().size(), c.answers);
    EXPECT_EQ(said(), say({kHeardNothing}));
    // Counts the playbacks of this run alone: its answers and the one closing sentence.
    EXPECT_EQ(audio->played().size() - played_before, c.answers + 1);
    // Even the case with an answer makes no intent request, because the first answer is not sent
    // for classification.
    EXPECT_EQ(fake.count(Endpoint::VoiceClassify), 0u);
    EXPECT_EQ(desk.desktop->clipboard(), "C");
    audio->silent.clear();
  }
}

TEST_F(VoiceCommand, ASilentYesOrNoChangesNothingAndIsNotSent) {
  // The first recording on this path is the yes or no, as no question is recorded for a long
  // selection.
  audio->silent = {1};
  select(long_text(2));
  run();
  EXPECT_EQ(lines(), (Lines{G, kLong, S(kSummary2), LYN, "[Penmoor] Heard: nothing"}));
  // Silence is treated like a no: nothing is pasted and the user hears that nothing was changed.
  EXPECT_EQ(said(), say({kSummary2, kNoChange}));
  EXPECT_EQ(fake.count(Endpoint::VoiceClassify), 0u);
  EXPECT_EQ(desk.desktop->document(), "Before: " + long_text(2) + " :after");
}

TEST_F(VoiceCommand, TheVoiceHotkeyPressedAgainEndsTheConversation) {
  wf::app_state::store()->set_hotkey_check("ctrl+alt+d");
  wf::app_state::store()->set_hotkey_voice("ctrl+alt+v");
  wf::hotkeys::_register_hotkeys();
  // While the first answer plays the user presses the voice hotkey again.
  audio->on_play = [&](const FakeAudioDevice::Playback& p) {
    // Pressing from inside the playback hook guarantees that the command is busy at that moment,
    // so the press means stop and not start.
    if (p.pcm == pcm_of_answer(1)) desk.desktop->press("ctrl+alt+v");
  };
  select(kSelection);
  out.emplace(wf::test::OutputCapture::Stream::out);
  err.emplace(wf::test::OutputCapture::Stream::err);
  ASSERT_TRUE(desk.desktop->press("ctrl+alt+v"));
  ASSERT_TRUE(eventually([] { return !wf::hotkeys::_voice_busy(); }));
  stop_capture();
  // The conversation ends straight after the first answer: no intent line, no prompt and no spoken
  // goodbye.
  EXPECT_EQ(lines(),
            (Lines{G, LQ, R(1), "[Wrenfold] Voice hotkey pressed again \u2014 ending the conversation.",
                   "[Penmoor] Conversation ended (voice hotkey pressed)."}));
  // The playback under way was ended; nothing more was recorded, sent or said.
  EXPECT_EQ(audio->interrupts(), 1);
  EXPECT_EQ(audio->recorded_frames().size(), 1u);
  EXPECT_EQ(answer_requests().size(), 1u);
  EXPECT_TRUE(said().empty());
  EXPECT_EQ(desk.desktop->clipboard(), "C");
  EXPECT_EQ(err_text, "");
  // The next press starts a new conversation.
  audio->on_play = nullptr;
  // This run shows that the earlier press leaves nothing behind that would stop a later
  // conversation too early.
  set_intents({"STOP"});
  run();
  EXPECT_EQ(lines(), two_turns_then({I("STOP"), "[Penmoor] Conversation ended (user declined)."}));
}

TEST_F(VoiceCommand, NoMicrophoneOrNoSpeakerIsTold) {
  struct Case {
    bool input;
    Lines lines;
    std::string notice;
  };
  const std::string mic = "No microphone is available. Connect one to ask Wrenfold about your text.";
  const std::string speaker =
      "No speaker is available. Connect speakers or headphones to hear Wrenfold's answers.";
  for (const auto& c :
       {Case{true, {G, LQ, "[Wrenfold] Voice question ended: No audio input device is available."}, mic},
        Case{false,
             {G, LQ, R(1), "[Wrenfold] Voice question ended: No audio output device is available."},
             speaker}}) {
    SCOPED_TRACE(c.input);
    // The notifications of the first case would otherwise still be in the log when the second is
    // checked.
    desk.log->clear();
    audio->on_record = [&](int) {
      // Both hooks are installed in either case, and the flag decides which of them throws.
      // NoAudioDevice is explained to the user, whereas the plain AudioError of the earlier tests
      // leaves the command.
      if (c.input) throw wf::voice::NoAudioDevice(true, "No audio input device is available");
    };
    audio->on_play = [&](const FakeAudioDevice::Playback&) {
      if (!c.input) throw wf::voice::NoAudioDevice(false, "No audio output device is available");
    };
    select(kSelection);
    run();
    // A missing speaker shows up after the answer is logged, a missing microphone before anything
    // is sent, so the lines differ in length.
    Lines expected = c.lines;
    expected.push_back("[Wrenfold] Wrenfold: " + c.notice);
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(notified(), Lines{"notify Wrenfold: " + c.notice});
    EXPECT_EQ(err_text, "");
    EXPECT_EQ(desk.desktop->clipboard(), "C");
  }
}

TEST_F(VoiceCommand, HearItWithoutASpeakerIsTold) {
  wf::app_state::store()->set_voice_auto_fix(true);
  wf::app_state::store()->set_correction_mode("confirm");
  set_intents({"FIX"});
  select(kSelection);
  auto done = start();
  auto w = window("Wrenfold \u2014 Correction");
  ASSERT_TRUE(w);
  // Installed once the popup is open. Both answers have been played by then, so the failure
  // concerns the popup's own playback.
  audio->on_play = [](const FakeAudioDevice::Playback&) {
    throw wf::voice::NoAudioDevice(false, "No audio output device is available");
  };
  // The call reports success although nothing can be heard; the missing speaker is told afterwards
  // by a script in the window.
  EXPECT_TRUE(wf::test::call_bridge(*w, "speak", {kCorrected}).ok);
  // Said in the popup itself: a notification would sit on top of it.
  const std::string said =
      "showNotice(\"No speaker is available. Connect speakers or headphones to hear Wrenfold's answers.\");";
  // The script arrives from another thread after the call has returned, so the test polls for it.
  EXPECT_TRUE(eventually([&] {
    const auto scripts = w->scripts();
    return std::find(scripts.begin(), scripts.end(), said) != scripts.end();
  }));
  EXPECT_TRUE(notified().empty());
  w->close_by_other_means();
  finish(done);
  EXPECT_EQ(err_text, "");
}

TEST_F(VoiceCommand, TheTrayShowsListeningWhileItRecords) {
  set_intents({"STOP"});
  std::vector<bool> listening_at_record;
  // The icon is read at the moment of recording, which shows that it changed before the recording
  // and not merely at some time during the command.
  audio->on_record = [&](int) { listening_at_record.push_back(icon->listening()); };
  select(kSelection);
  run();
  EXPECT_EQ(listening_at_record, (std::vector<bool>{true, true}));
  EXPECT_FALSE(icon->listening());
  // The icon goes back to idle between the two recordings, while the answer is fetched and played.
  EXPECT_EQ(desk.log->with_prefix("tray"),
            (Lines{"tray listening", "tray idle", "tray listening", "tray idle"}));
}

// ---------------------------------------------------------------- where the fix is pasted

struct PasteRoad {
  // What happens to the windows while the user speaks, and whether the fix may still be pasted
  // after it.
  std::string name;
  std::function<void(wf::test::ScopedDesktopServices&)> meanwhile;  // while the user is heard
  std::string mode;
  std::string notice;  // empty: pasted
  std::string said;
};
void PrintTo(const PasteRoad& c, std::ostream* os) {
  *os << c.name;
}

class FixPasteTarget : public VoiceCommand, public ::testing::WithParamInterface<PasteRoad> {};

TEST_P(FixPasteTarget, PastesOnlyIntoTheSelectionOfTheCapture) {
  const auto& road = GetParam();
  wf::app_state::store()->set_voice_auto_fix(true);
  wf::app_state::store()->set_correction_mode(road.mode);
  set_intents({"FIX"});
  audio->on_record = [&](int n) {
    // Recording 2 is the follow-up before the FIX. The text was captured earlier, so the change
    // falls between capture and paste.
    if (n == 2) road.meanwhile(desk);
  };
  select(kSelection);
  auto done = start();
  // The popup is accepted even on the road that cannot paste, because the target is checked after
  // the user has agreed.
  if (road.mode == "confirm") answer_popup(true);
  finish(done);
  const bool pasted = road.notice.empty();
  EXPECT_EQ(said(), say({road.said}));
  if (pasted) {
    EXPECT_EQ(desk.desktop->clipboard(), "C");
    EXPECT_TRUE(notified().empty());
  } else {
    // Nothing pasted anywhere; the fix waits on the clipboard, and the user is told.
    EXPECT_EQ(desk.log->count("send ctrl+v"), 0u);
    // The clipboard keeps the correction instead of going back to "C"; restoring it would lose the
    // one copy of the fix the user can still paste.
    EXPECT_EQ(desk.desktop->clipboard(), kCorrected);
    EXPECT_EQ(notified(), Lines{"notify Wrenfold: " + road.notice});
  }
}

const std::string kGone =
    "The window with your text was closed, so nothing was pasted. The correction is on the clipboard.";
const std::string kNotActive =
    "Could not switch back to the window with your text, so nothing was pasted. The correction is on the "
    "clipboard.";
const std::string kDeselected =
    "Your text is no longer selected, so nothing was pasted. The correction is on the clipboard.";

// Window 1 holds the text. Clicking into window 2 does no harm, since the command switches back
// and pastes. A cleared selection, a closed window and a refused switch each prevent the paste and
// have their own notice and spoken sentence.
INSTANTIATE_TEST_SUITE_P(
    Voice, FixPasteTarget,
    ::testing::Values(
        PasteRoad{"ClickedIntoAnotherWindowAuto", [](auto& d) { d.windows->set_active(2); }, "auto", "",
                  kDoneAuto},
        PasteRoad{"ClickedIntoAnotherWindowConfirm", [](auto& d) { d.windows->set_active(2); }, "confirm", "",
                  kDoneConfirm},
        PasteRoad{
            "ClickedIntoTheTextAuto",
            [](auto& d) { d.desktop->set_document("Before: " + kSelection, "", " :after"); }, "auto",
            kDeselected,
            "I didn't paste it, because your text isn't selected any more. The fix is on the clipboard."},
        PasteRoad{"WindowClosedConfirm", [](auto& d) { d.windows->close(1); }, "confirm", kGone,
                  "I couldn't paste it, because the window with your text was closed. The fix is on the "
                  "clipboard."},
        PasteRoad{"WindowManagerRefusesAuto",
                  [](auto& d) {
                    // Another window has to be active first, otherwise no switch would be needed
                    // and the refusal would have no effect.
                    d.windows->set_active(2);
                    d.windows->set_refuse(true);
                  },
                  "auto", kNotActive,
                  "I couldn't get back to your text, so I didn't paste it. The fix is on the clipboard."}),
    [](const auto& info) { return info.param.name; });

TEST(Summary, CountsChangesNotWords) {
  using wf::voice_query::_summarize_correction;
  // Equal texts and texts that differ in spacing alone both count as no change, because words are
  // compared.
  EXPECT_EQ(_summarize_correction(wf::word_diff::diffed("a b c", "a b c")), kSummary0);
  EXPECT_EQ(_summarize_correction(wf::word_diff::diffed("a  b c", "a b c")), kSummary0);
  // "two three" becomes "2 3": two neighbouring words, but one run of changes and so one thing to
  // fix.
  EXPECT_EQ(_summarize_correction(wf::word_diff::diffed("one two three four five", "one 2 3 4 five")),
            kSummary1);
  // One word is replaced and one is inserted elsewhere, and an insertion counts as a change of its
  // own.
  EXPECT_EQ(_summarize_correction(wf::word_diff::diffed("teh cat sat on mat", "the cat sat on the mat")),
            kSummary2);
  // The words a, c and e change with unchanged words between them, which makes three separate
  // changes.
  EXPECT_EQ(_summarize_correction(wf::word_diff::diffed("a b c d e f", "x b y d z f")),
            "I found 3 things to fix \u2014 mostly spelling and wording. Want me to correct it?");
}

}  // namespace

// ---------------------------------------------------------------- the clipboard

// A copy the user makes while the conversation goes on is what the clipboard holds afterwards,
// whether the fix was pasted or not; a selection with a NUL character is left alone and the user
// is told, the clipboard given back; content that cannot be kept stops the command before the
// clipboard is touched.
TEST_F(VoiceCommand, TheClipboardAfterTheConversation) {
  // Joined from parts, because a single literal would end at the NUL when turned into a string.
  const std::string nul = std::string("teh") + '\0' + "cat";
  struct Case {
    const char* name;
    std::string selection;
    bool unchanged;  // the correction equals the selection once trimmed: nothing to paste
    std::string document;
    std::string clipboard;
    Lines notified;
    const char* not_kept = nullptr;  // save_content refuses the clipboard with this message
  };
  // The first two cases end with the user's newer copy and not with "C". The last two stop before
  // a correction is requested, so their document stays as it was and "C" remains.
  const std::vector<Case> cases = {
      {"a copy meanwhile, the fix pasted", kSelection, false, kCorrected, "copied meanwhile", {}},
      {"a copy meanwhile, nothing to fix", kSelection, true, kSelection, "copied meanwhile", {}},
      {"a NUL character",
       nul,
       false,
       nul,
       "C",
       {std::string("notify Wrenfold: ") + wf::clipboard_utils::kNulSelectionText}},
      {"content too large to keep",
       kSelection,
       false,
       kSelection,
       "C",
       {"notify Wrenfold: too large"},
       "too large"},
  };
  wf::app_state::store()->set_voice_auto_fix(true);
  wf::app_state::store()->set_correction_mode("auto");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk.log->clear();
    fake.clear_requests();
    // Earlier cases leave other text on the clipboard, so the starting value is set again for each
    // one.
    desk.desktop->set_clipboard("C");
    set_intents({"FIX"});
    // The corrector runs in the middle of the command, which makes it the place to imitate a copy
    // by the user. The flag is captured by value, so the function does not depend on the loop
    // variable.
    fake.set_corrector([this, unchanged = c.unchanged](const std::string& t) {
      desk.desktop->set_clipboard("copied meanwhile");
      return unchanged ? "  " + t + "\n" : FakeBackend::default_correction(t);
    });
    select(c.selection);
    // Set after select() and just before the run, and withdrawn afterwards, so the refusal applies
    // to this one command.
    if (c.not_kept) desk.desktop->set_content_not_kept(c.not_kept);
    run();
    desk.desktop->set_content_not_kept(std::nullopt);
    EXPECT_EQ(desk.desktop->document(), "Before: " + c.document + " :after");
    EXPECT_EQ(desk.desktop->clipboard(), c.clipboard);
    EXPECT_EQ(notified(), c.notified);
    if (!c.notified.empty()) {
      // In these cases a notification means that the command gave up at the capture, so the
      // backend must not have been contacted.
      EXPECT_TRUE(fake.requests().empty());
    }
  }
}
