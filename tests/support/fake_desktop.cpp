// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fake_desktop.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace wf::test {
namespace {

// A combination is key names joined by "+", none empty.
void check_combination(const std::string& combination) {
  if (combination.empty() || combination.front() == '+' || combination.back() == '+' ||
      combination.find("++") != std::string::npos) {
    throw platform::KeyboardError("cannot read the combination \"" + combination + "\"");
  }
}

}  // namespace

// The thread starts inside the initializer list, so the queue, its mutex and the condition
// variable that keyboard_loop uses must be declared before thread_ in the class.
FakeDesktop::FakeDesktop(std::shared_ptr<FakeClock> clock)
    : clock_(std::move(clock)), thread_([this] { keyboard_loop(); }) {}

FakeDesktop::~FakeDesktop() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the queue's mutex so that the keyboard thread cannot miss it between testing the
    // condition and going to sleep.
    stopping_ = true;
  }
  queue_ready_.notify_all();
  thread_.join();
}

void FakeDesktop::keyboard_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only when stopping, so tasks queued before the
      // destructor ran are still carried out and join waits for them.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void FakeDesktop::set_document(std::string before, std::string selection, std::string after) {
  std::lock_guard lock(mutex_);
  before_ = std::move(before);
  selection_ = std::move(selection);
  after_ = std::move(after);
}

std::string FakeDesktop::document() const {
  std::lock_guard lock(mutex_);
  return before_ + selection_ + after_;
}

std::string FakeDesktop::selection() const {
  std::lock_guard lock(mutex_);
  return selection_;
}

void FakeDesktop::set_copy_delay(std::optional<double> seconds) {
  std::lock_guard lock(mutex_);
  copy_delay_ = seconds;
}

void FakeDesktop::set_paste_delay(double seconds) {
  std::lock_guard lock(mutex_);
  paste_delay_ = seconds;
}

void FakeDesktop::set_ignore_keystrokes(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_ = ignore;
}

void FakeDesktop::set_paste_at_caret(bool at_caret) {
  std::lock_guard lock(mutex_);
  paste_at_caret_ = at_caret;
}

void FakeDesktop::hold_key(const std::string& name, double seconds) {
  std::lock_guard lock(mutex_);
  held_key_ = name;
  // An absolute virtual time: at 1000000 a hold of 0.3 lasts until 1000000.3. The clock's mutex is
  // taken inside mutex_ here; that order cannot deadlock with callbacks, since the clock runs them
  // with its own mutex released.
  held_until_ = clock_->now() + seconds;
}

void FakeDesktop::fail_release(const std::string& key) {
  std::lock_guard lock(mutex_);
  failing_releases_.insert(key);
}

void FakeDesktop::set_fail_reads(bool fail) {
  std::lock_guard lock(mutex_);
  fail_reads_ = fail;
}

void FakeDesktop::set_fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

void FakeDesktop::set_clipboard(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
  // Plain text replaces everything on the clipboard, so any other content goes too, and the change
  // is counted even when the text is the same as before.
  image_.reset();
  ++changes_;
}

void FakeDesktop::set_clipboard_with(std::string text, std::string other) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
  image_ = std::move(other);
  ++changes_;
}

void FakeDesktop::set_content_not_kept(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  not_kept_ = std::move(message);
}

void FakeDesktop::set_change_counts(bool counts) {
  std::lock_guard lock(mutex_);
  counts_ = counts;
}

std::optional<std::uint64_t> FakeDesktop::change_count() {
  std::lock_guard lock(mutex_);
  // Changes go on being counted while this is switched off, so switching it on again reports them
  // as well.
  if (!counts_) return std::nullopt;
  return changes_;
}

std::optional<std::string> FakeDesktop::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

void FakeDesktop::set_clipboard_image(std::string name) {
  std::lock_guard lock(mutex_);
  clipboard_.reset();
  image_ = std::move(name);
  ++changes_;
}

std::optional<std::string> FakeDesktop::clipboard_image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

namespace {
struct FakeContent : platform::ClipboardContent {
  FakeContent(std::optional<std::string> t, std::string i) : text(std::move(t)), image(std::move(i)) {}
  std::optional<std::string> text;
  std::string image;
};
}  // namespace

// A clipboard with text only gives nothing: the text goes back as text.
std::shared_ptr<const platform::ClipboardContent> FakeDesktop::save_content() {
  std::lock_guard lock(mutex_);
  // The refusal comes before the look at the content, so it is thrown for an empty or text-only
  // clipboard too.
  if (not_kept_) {
    log()->add("save_content refused");
    throw platform::ClipboardNotKept(*not_kept_);
  }
  log()->add("save_content");
  if (!image_) return nullptr;
  // The snapshot holds its own copies of text and image, so later clipboard changes do not alter
  // what restore_content puts back.
  return std::make_shared<FakeContent>(clipboard_, *image_);
}

bool FakeDesktop::restore_content(const platform::ClipboardContent& content) {
  // Content made by another implementation is turned down before anything is logged or changed.
  const auto* saved = dynamic_cast<const FakeContent*>(&content);
  if (!saved) return false;
  std::lock_guard lock(mutex_);
  log()->add("restore " + saved->image);
  clipboard_ = saved->text;
  image_ = saved->image;
  // The restored content counts as a new offer: a paste of the earlier text must not satisfy a
  // later wait_until_served.
  served_ = false;
  ++changes_;
  return true;
}

// ---------------------------------------------------------------- clipboard

std::string FakeDesktop::read_text() {
  std::lock_guard lock(mutex_);
  if (fail_reads_) {
    log()->add("read failed");
    throw platform::ClipboardError("the clipboard cannot be opened");
  }
  log()->add("read");
  // A clipboard holding only an image reads as an empty text, just as an empty clipboard does.
  return clipboard_.value_or("");
}

void FakeDesktop::write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) {
    log()->add("write failed");
    throw platform::ClipboardError("the clipboard cannot be written");
  }
  log()->add("write " + text);
  image_.reset();
  ++changes_;
  // Writing an empty text leaves no text at all, so a later paste logs "paste nothing" and leaves
  // the document and served_ alone. It still counts as a change.
  if (text.empty()) {
    clipboard_.reset();
  } else {
    clipboard_ = text;
  }
  served_ = false;
}

bool FakeDesktop::wait_until_served(std::chrono::milliseconds bound) {
  log()->add("wait_until_served " + std::to_string(bound.count()));
  // Steps virtual time from one scheduled callback to the next, so the wait ends when the paste
  // happens and not at the bound. With a paste due in 0.1 s and a bound of 500 ms, only 0.1 s
  // passes.
  const double deadline = clock_->now() + static_cast<double>(bound.count()) / 1000.0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (served_) return true;
    }
    const auto next = clock_->next_due();
    // Nothing more is due within the bound, so time goes straight to the deadline and the flag is
    // read a last time.
    if (!next || *next > deadline) {
      clock_->advance_to(deadline);
      std::lock_guard lock(mutex_);
      return served_;
    }
    // mutex_ must be free here, because the callbacks this runs, such as answer_paste, lock it
    // themselves.
    clock_->advance_to(*next);
  }
}

// ---------------------------------------------------------------- the application's answers

void FakeDesktop::set_windows(std::shared_ptr<FakeWindows> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void FakeDesktop::answer_copy() {
  std::lock_guard lock(mutex_);
  // Copying with nothing selected leaves both the clipboard and the change count as they were, so
  // a caller watching the count sees no copy.
  if (selection_.empty()) {
    log()->add("copy nothing");
    return;
  }
  clipboard_ = selection_;
  image_.reset();
  ++changes_;
  log()->add("copy " + selection_);
}

void FakeDesktop::answer_paste() {
  std::lock_guard lock(mutex_);
  if (!clipboard_) {
    log()->add("paste nothing");
    return;
  }
  // With "a" before, "b" selected, "c" after and "X" on the clipboard, the caret case gives "abXc"
  // with "b" still selected, the other case "aXc".
  if (paste_at_caret_) {
    after_ = *clipboard_ + after_;  // inserted after the selection, which stays selected
  } else {
    before_ += *clipboard_;  // the caret ends up after the pasted text, with nothing selected
    selection_.clear();
  }
  served_ = true;
  log()->add("paste " + *clipboard_);
}

void FakeDesktop::answer_delete() {
  std::lock_guard lock(mutex_);
  // A selection goes as a whole; without one, a single byte after the caret goes. At the end of
  // the document nothing is changed or logged.
  if (!selection_.empty()) {
    log()->add("delete " + selection_);
    selection_.clear();
  } else if (!after_.empty()) {
    log()->add("delete " + after_.substr(0, 1));
    after_.erase(0, 1);
  }
}

// ---------------------------------------------------------------- keyboard

void FakeDesktop::take_hotkey(const std::string& combination) {
  std::lock_guard lock(mutex_);
  taken_.insert(combination);
}

void FakeDesktop::add_hotkey(const std::string& combination, std::function<void()> callback) {
  check_combination(combination);
  std::lock_guard lock(mutex_);
  // Checked before the map is touched, so a refused combination leaves an existing registration in
  // place. Otherwise, registering the same combination again replaces its callback.
  if (taken_.count(combination)) {
    log()->add("add_hotkey " + combination + " taken");
    throw platform::KeyboardError("The key combination \"" + combination +
                                  "\" is already taken by another program.");
  }
  hotkeys_[combination] = std::move(callback);
  log()->add("add_hotkey " + combination);
}

void FakeDesktop::remove_hotkey(const std::string& combination) {
  std::lock_guard lock(mutex_);
  if (hotkeys_.erase(combination) == 0) {
    log()->add("remove_hotkey " + combination + " unknown");
    throw platform::HotkeyLookupError("no hotkey registered under \"" + combination + "\"");
  }
  log()->add("remove_hotkey " + combination);
}

void FakeDesktop::release_key(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (failing_releases_.count(name)) {
    log()->add("release " + name + " failed");
    throw platform::KeyboardError("cannot release " + name);
  }
  log()->add("release " + name);
  if (!held_key_.empty() && clock_->now() < held_until_ && !ignore_) {
    // The held key's auto-repeat now arrives without the modifier: the application types it.
    before_ += held_key_;
    selection_.clear();
    log()->add("typed " + held_key_);
    // The key types only once: a second release adds nothing, and wait_key_released for that key
    // then returns true at once.
    held_key_.clear();
  }
}

bool FakeDesktop::wait_key_released(const std::string& name, std::chrono::milliseconds bound) {
  double until = 0;
  {
    std::lock_guard lock(mutex_);
    log()->add("wait_key_released " + name);
    if (name != held_key_ || clock_->now() >= held_until_) return true;
    // Time moves to the earlier of the two ends. For a key held another 0.3 s, a bound of 100 ms
    // passes 0.1 s and gives false, while 500 ms passes 0.3 s and gives true.
    until = std::min(held_until_, clock_->now() + static_cast<double>(bound.count()) / 1000.0);
  }
  clock_->advance_to(until);
  std::lock_guard lock(mutex_);
  return clock_->now() >= held_until_;
}

void FakeDesktop::send(const std::string& combination) {
  check_combination(combination);
  std::optional<double> delay;
  {
    std::lock_guard lock(mutex_);
    log()->add("send " + combination);
    if (ignore_) return;
    if (combination == "ctrl+c") delay = copy_delay_;
    if (combination == "ctrl+v") delay = paste_delay_;
    if (combination == "delete") delay = 0.0;
    // Other combinations are logged and have no further effect on the document or clipboard.
    if (combination != "ctrl+c" && combination != "ctrl+v" && combination != "delete") return;
  }
  if (!delay) return;  // a copy that never comes
  // Window 1 is the one showing this document; with no windows set, every keystroke goes to it.
  // The target is settled when the keys are sent, so a focus change during the delay does not
  // redirect the answer.
  if (windows_ && windows_->active() != platform::WindowId{1}) {
    // The keystroke goes to another window, whose (empty) selection is copied and which takes the
    // paste.
    const auto other = windows_->active();
    const std::string where = other ? std::to_string(*other) : std::string("none");
    if (combination == "ctrl+c") {
      clock_->after(*delay, [this, where] { log()->add("copy nothing in window " + where); });
    } else if (combination == "delete") {
      log()->add("delete in window " + where);
    } else {
      clock_->after(*delay, [this, where] {
        std::lock_guard lock(mutex_);
        // The other window took the text, so the wait for serving ends although this document is
        // unchanged. The clipboard is read when the paste falls due, not when it was sent.
        served_ = true;
        log()->add("paste " + clipboard_.value_or("nothing") + " in window " + where);
      });
    }
    return;
  }
  if (combination == "ctrl+c") {
    // With a delay of 0 the clock runs the answer before after returns, still inside send.
    // answer_copy locks mutex_, which is why the block above has already let go of it.
    clock_->after(*delay, [this] { answer_copy(); });
  } else if (combination == "delete") {
    answer_delete();
  } else {
    clock_->after(*delay, [this] { answer_paste(); });
  }
}

std::string FakeDesktop::read_combination() {
  std::unique_lock lock(mutex_);
  // This blocks in real time, not virtual time, until push_combination supplies an entry; entries
  // come out oldest first.
  combination_ready_.wait(lock, [&] { return !combinations_.empty(); });
  std::string c = std::move(combinations_.front());
  combinations_.pop_front();
  return c;
}

void FakeDesktop::push_combination(std::string combination) {
  {
    std::lock_guard lock(mutex_);
    combinations_.push_back(std::move(combination));
  }
  combination_ready_.notify_all();
}

std::vector<std::string> FakeDesktop::hotkeys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [combination, callback] : hotkeys_) out.push_back(combination);
  return out;
}

bool FakeDesktop::press(const std::string& combination) {
  // Shared ownership keeps these alive for the queued task, which may still finish after press has
  // timed out and returned.
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  auto found = std::make_shared<bool>(false);
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back([this, combination, done, finished, found] {
      std::function<void()> callback;
      {
        std::lock_guard lock(mutex_);
        log()->add("press " + combination);
        auto it = hotkeys_.find(combination);
        // The callback is copied out and called without mutex_, so it can send keys or even remove
        // its own hotkey while running.
        if (it != hotkeys_.end()) callback = it->second;
      }
      if (callback) callback();
      std::lock_guard lock(done->first);
      *found = static_cast<bool>(callback);
      *finished = true;
      done->second.notify_all();
    });
  }
  queue_ready_.notify_all();
  std::unique_lock lock(done->first);
  // The bound is ten real seconds. A hotkey callback that calls press itself uses all of it up,
  // because the keyboard thread that would run the new task is busy with that callback. False
  // means either a time-out or an unregistered combination.
  const bool returned = done->second.wait_for(lock, std::chrono::seconds(10), [&] { return *finished; });
  return returned && *found;
}

// ---------------------------------------------------------------- tray

void RecordingTrayIcon::notify(const std::string& message, const std::string& title) {
  // The failure is logged before the throw, so a test can see that a notification was attempted.
  if (fail_) {
    log_->add("notify failed");
    throw std::runtime_error("the notification service is not running");
  }
  log_->add("notify " + title + ": " + message);
}

// ---------------------------------------------------------------- windows

void FakeWindows::set_active(std::optional<platform::WindowId> window) {
  std::lock_guard lock(mutex_);
  active_ = window;
}

void FakeWindows::close(platform::WindowId window) {
  std::lock_guard lock(mutex_);
  windows_.erase(window);
  // Closing the active window leaves none active; focus does not pass to another window by itself.
  if (active_ == window) active_.reset();
}

void FakeWindows::reset() {
  std::lock_guard lock(mutex_);
  windows_ = {1, 2};
  active_ = 1;
  refuse_ = false;
  falls_to_.reset();
}

void FakeWindows::set_focus_falls_to(std::optional<platform::WindowId> window) {
  std::lock_guard lock(mutex_);
  falls_to_ = window;
}

void FakeWindows::set_refuse(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

std::optional<platform::WindowId> FakeWindows::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::optional<platform::WindowId> FakeWindows::active_window() {
  return active();
}

bool FakeWindows::exists(platform::WindowId window) {
  std::lock_guard lock(mutex_);
  return windows_.count(window) > 0;
}

bool FakeWindows::activate(platform::WindowId window, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  // A refusal leaves the active window as it was, and a pending falls_to_ stays for the next
  // activation that succeeds.
  if (refuse_ || !windows_.count(window)) {
    log_->add("activate " + std::to_string(window) + " refused");
    return false;
  }
  log_->add("activate " + std::to_string(window));
  active_ = window;
  // Used up by one activation. With falls_to_ at 1, activating 2 returns true yet leaves 1 active,
  // so a caller has to ask active_window to learn where the focus really is.
  if (falls_to_) {
    active_ = *falls_to_;
    falls_to_.reset();
  }
  return true;
}

}  // namespace wf::test
