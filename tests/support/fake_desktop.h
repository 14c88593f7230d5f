// SPDX-License-Identifier: GPL-3.0-or-later
// A fake desktop for tests: a foreground application with a text and a selection that answers
// synthetic copy and paste keystrokes the way a real one does, the clipboard they share, the
// keyboard facility with its own thread for hotkey callbacks, and a tray icon that records its
// notifications. Everything it sees goes to the shared event log, in order:
//
//   read, read failed              a clipboard read by the system (and one that failed)
//   save_content, restore IMAGE    the clipboard's content in every format kept, and put back
//   save_content refused           content that cannot be kept
//   write TEXT, write failed       a clipboard write by the system
//   wait_until_served MS           the system waits for the last written text to be fetched
//   release KEY, release KEY failed
//   send COMBO                     a synthetic combination
//   wait_key_released KEY          the system waits for a held key to go up
//   typed KEY                      a held key repeated into the document without its modifiers
//   delete TEXT                    the application answered the delete key (the selection, or the
//                                  character after the caret)
//   copy TEXT, copy nothing        the application answered a copy keystroke
//   paste TEXT, paste nothing      the application answered a paste keystroke (clipboard fetched)
//   add_hotkey COMBO, remove_hotkey COMBO, remove_hotkey COMBO unknown, press COMBO
//   notify TITLE: MESSAGE, notify failed
//   tray listening, tray idle          the tray icon's listening state shown and taken away
//   tray heard                         the icon's moment's sign that a press was heard
//   activate ID, activate ID refused   the system asks for a window to be made active
//
// Times are virtual: a late answer is scheduled on the FakeClock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "platform/services.h"
#include "platform/tray.h"
#include "platform/window_focus.h"
#include "support/event_log.h"
#include "support/fake_clock.h"

namespace wf::test {

class FakeWindows;

class FakeDesktop : public platform::Clipboard, public platform::Keyboard {
 public:
  explicit FakeDesktop(std::shared_ptr<FakeClock> clock);
  ~FakeDesktop() override;
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // ---- the foreground application
  // The document is before + selection + after; the selection is what a copy puts on the clipboard.
  void set_document(std::string before, std::string selection, std::string after);
  std::string document() const;
  std::string selection() const;
  // Seconds of virtual time between a copy keystroke and the selection reaching the clipboard;
  // absent: the application never answers it. Default 0 (at once).
  void set_copy_delay(std::optional<double> seconds);
  // Seconds of virtual time between a paste keystroke and the application fetching the clipboard.
  void set_paste_delay(double seconds);
  // Copy and paste keystrokes do nothing (an application that ignores synthetic input).
  void set_ignore_keystrokes(bool ignore);
  // A paste inserts at the caret (the end of the selection) and leaves the selection as it is, as
  // Tk's text widget does on X11.
  void set_paste_at_caret(bool at_caret);
  // The user holds the key down for this many seconds of virtual time from now. Releasing the
  // modifiers while it is down makes it repeat into the document on its own ("typed KEY").
  void hold_key(const std::string& name, double seconds);
  // Keystrokes reach the application only while its window (1) is the active one.
  void set_windows(std::shared_ptr<FakeWindows> windows);

  // ---- faults
  void fail_release(const std::string& key);
  void set_fail_reads(bool fail);
  void set_fail_writes(bool fail);
  // Another program holds the combination: add_hotkey refuses it.
  void take_hotkey(const std::string& combination);

  // ---- the clipboard as the test sees it (absent: no text, e.g. an image). Each of these is a
  // copy made by the user in another application: it replaces everything the clipboard held.
  void set_clipboard(std::optional<std::string> text);
  std::optional<std::string> clipboard() const;
  // An image on the clipboard (no text), named for the test; absent once anything else is written.
  void set_clipboard_image(std::string name);
  // A text together with formats that are not text (rich text, a list of files), named for the test.
  void set_clipboard_with(std::string text, std::string other);
  // The image or other formats, by name, while the clipboard holds them.
  std::optional<std::string> clipboard_image() const;
  // save_content throws ClipboardNotKept with this message (the content is too large to keep, or
  // its owner does not answer); absent: it keeps the content.
  void set_content_not_kept(std::optional<std::string> message);
  // Whether the clipboard tells its change count (default true).
  void set_change_counts(bool counts);

  // ---- hotkeys, test side
  // Runs the callback registered under the combination on the keyboard thread and waits (in real
  // time, at most 10 s) until it has returned. False when nothing is registered or it did not return.
  bool press(const std::string& combination);
  std::vector<std::string> hotkeys() const;
  // Queues a combination for read_combination.
  void push_combination(std::string combination);
  // The id of the keyboard thread, on which hotkey callbacks run.
  std::thread::id keyboard_thread_id() const { return thread_.get_id(); }

  // ---- platform::Clipboard
  std::string read_text() override;
  void write_text(const std::string& text) override;
  bool wait_until_served(std::chrono::milliseconds bound) override;
  // The image, when the clipboard holds one ("save_content", "restore IMAGE" in the log).
  std::shared_ptr<const platform::ClipboardContent> save_content() override;
  bool restore_content(const platform::ClipboardContent& content) override;
  // One more for each write, restore, copy of the application and copy of the user.
  std::optional<std::uint64_t> change_count() override;

  // ---- platform::Keyboard
  void add_hotkey(const std::string& combination, std::function<void()> callback) override;
  void remove_hotkey(const std::string& combination) override;
  void release_key(const std::string& name) override;
  void send(const std::string& combination) override;
  bool wait_key_released(const std::string& name, std::chrono::milliseconds bound) override;
  std::string read_combination() override;

  const std::shared_ptr<EventLog>& log() const { return clock_->log(); }

 private:
  void answer_copy();
  void answer_paste();
  void answer_delete();
  void keyboard_loop();

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FakeWindows> windows_;
  mutable std::mutex mutex_;
  std::string before_, selection_, after_;
  std::optional<std::string> clipboard_;
  std::optional<std::string> image_;
  std::optional<std::string> not_kept_;
  std::uint64_t changes_ = 0;
  bool counts_ = true;
  bool served_ = false;
  std::optional<double> copy_delay_ = 0.0;
  double paste_delay_ = 0.0;
  bool ignore_ = false;
  bool paste_at_caret_ = false;
  std::string held_key_;
  double held_until_ = 0;
  std::set<std::string> failing_releases_;
  bool fail_reads_ = false, fail_writes_ = false;
  std::map<std::string, std::function<void()>> hotkeys_;
  std::set<std::string> taken_;
  std::deque<std::string> combinations_;
  std::condition_variable combination_ready_;

  // The keyboard thread and its queue of presses.
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// A tray icon that records its notifications; it can be told to fail them.
class RecordingTrayIcon : public platform::TrayIcon {
 public:
  explicit RecordingTrayIcon(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void run_detached() override { log_->add("tray run"); }
  void stop() override { log_->add("tray stop"); }
  void notify(const std::string& message, const std::string& title) override;
  void set_listening(bool listening) override {
    listening_ = listening;
    log_->add(listening ? "tray listening" : "tray idle");
  }
  void show_heard() override { log_->add("tray heard"); }
  bool listening() const { return listening_; }
  void set_fail(bool fail) { fail_ = fail; }

 private:
  std::shared_ptr<EventLog> log_;
  std::atomic<bool> fail_{false};
  std::atomic<bool> listening_{false};
};

// The desktop's top-level windows as the window manager keeps them: which one is active, which
// still exist. The foreground application of FakeDesktop lives in window 1, active at first.
// activate() makes a window active at once unless the window manager is told to refuse it.
class FakeWindows : public platform::WindowFocus {
 public:
  explicit FakeWindows(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void set_active(std::optional<platform::WindowId> window);
  void close(platform::WindowId window);
  void set_refuse(bool refuse);
  // The next activation is granted, but the focus then falls to this window at once, as a window
  // manager may do when a closing window had it.
  void set_focus_falls_to(std::optional<platform::WindowId> window);
  // Windows 1 and 2 there again, 1 active, activation granted.
  void reset();
  std::optional<platform::WindowId> active() const;

  std::optional<platform::WindowId> active_window() override;
  bool exists(platform::WindowId window) override;
  bool activate(platform::WindowId window, std::chrono::milliseconds bound) override;

 private:
  std::shared_ptr<EventLog> log_;
  mutable std::mutex mutex_;
  std::set<platform::WindowId> windows_{1, 2};
  std::optional<platform::WindowId> active_ = 1;
  bool refuse_ = false;
  std::optional<platform::WindowId> falls_to_;
};

// A fake clock and desktop installed as the process's clock, clipboard and keyboard for the life of
// the object; the services they replace come back afterwards.
class ScopedDesktopServices {
 public:
  ScopedDesktopServices()
      : log(std::make_shared<EventLog>()),
        clock(std::make_shared<FakeClock>(log)),
        desktop(std::make_shared<FakeDesktop>(clock)),
        windows(std::make_shared<FakeWindows>(log)),
        saved_(platform::services()) {
    auto& s = platform::services();
    s.clock = clock;
    s.clipboard = desktop;
    s.keyboard = desktop;
    s.windows = windows;
    desktop->set_windows(windows);
  }
  ~ScopedDesktopServices() {
    auto& s = platform::services();
    s.clock = saved_.clock;
    s.clipboard = saved_.clipboard;
    s.keyboard = saved_.keyboard;
    s.windows = saved_.windows;
  }
  ScopedDesktopServices(const ScopedDesktopServices&) = delete;
  ScopedDesktopServices& operator=(const ScopedDesktopServices&) = delete;

  std::shared_ptr<EventLog> log;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<FakeDesktop> desktop;
  std::shared_ptr<FakeWindows> windows;

 private:
  platform::Services saved_;
};

}  // namespace wf::test
