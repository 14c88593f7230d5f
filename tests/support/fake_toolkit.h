// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the web-view toolkit: windows are records that tests inspect and drive. It keeps the
// real toolkit's contract: operations may come from any thread, closed handlers run once on a thread
// of their own (never the caller's), run() returns when the last window is gone. Stricter in one
// point: every operation on a window that is gone throws WindowError, not only destroy and
// run_script.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/toolkit.h"

namespace wf::test {

using namespace std::chrono_literals;

class FakeToolkit;

class FakeWindow : public platform::Window, public std::enable_shared_from_this<FakeWindow> {
 public:
  // One operation made on the window and the thread that made it.
  struct Call {
    std::string op;  // "create", "show", "hide", "move", "position", "destroy", "run_script"
    std::thread::id thread;
  };

  void show() override;
  void hide() override;
  void move(platform::Point position) override;
  platform::Point position() override;
  void destroy() override;
  void run_script(const std::string& script) override;
  void on_closed(std::function<void()> handler) override;

  struct State;  // the toolkit's shared record; only the toolkit makes windows
  FakeWindow(std::shared_ptr<State> state, platform::WindowSpec desc, platform::Bridge bridge,
             platform::Point position);

  const platform::WindowSpec& desc() const { return spec_; }
  // The bridge the window was created with; empty once the window is gone, as the real toolkit
  // lets go of it with the page.
  platform::Bridge bridge() const;
  bool visible() const;
  bool gone() const;
  std::vector<std::string> scripts() const;
  std::vector<platform::Point> moves() const;
  std::vector<Call> calls() const;

  // Closes the window as the user or the system would (not through destroy()).
  void close_by_other_means();
  // Closes it as a toolkit that lost it would (its process ended): lost() is true.
  void close_as_lost();
  bool lost() const override;
  // From now on hide() throws WindowError.
  void fail_hide(bool fail = true);
  // Waits until the window is gone and its closed handlers have returned.
  bool wait_closed(std::chrono::milliseconds timeout = 5s) const;

 private:
  friend class FakeToolkit;
  void record(const char* op);  // with the toolkit's lock held
  void require_open(const char* op) const;
  void close(const char* op);

  std::shared_ptr<State> state_;
  platform::WindowSpec spec_;
  platform::Bridge bridge_;
  platform::Point position_;
  bool visible_ = true;
  bool gone_ = false;
  bool closed_handlers_done_ = false;
  bool fail_hide_ = false;
  bool lost_ = false;
  std::vector<std::string> scripts_;
  std::vector<platform::Point> moves_;
  std::vector<Call> calls_;
  std::vector<std::function<void()>> closed_handlers_;
};

class FakeToolkit : public platform::Toolkit {
 public:
  FakeToolkit();
  // Waits (a few seconds at most) for closed handlers still running.
  ~FakeToolkit() override;
  FakeToolkit(const FakeToolkit&) = delete;
  FakeToolkit& operator=(const FakeToolkit&) = delete;

  std::shared_ptr<platform::Window> create_window(const platform::WindowSpec& desc,
                                                  platform::Bridge bridge) override;
  std::vector<std::shared_ptr<platform::Window>> windows() override;
  std::vector<platform::Screen> screens() override;
  // Starts background on a detached thread and returns once no window is open.
  void run(std::function<void()> background) override;
  // Calls the hook set with on_prepare (nothing else).
  void prepare(const std::string& sample_page) override;
  // As set with set_pages_available (default yes); each no counts as the user told why.
  bool can_show_pages() override;

  // Called with the sample page on each prepare(); empty: none.
  void on_prepare(std::function<void(const std::string& sample_page)> hook);
  // Called with each new window on the creating thread before create_window returns, as a page
  // that answers at once would be; empty: none.
  void on_created(std::function<void(const std::shared_ptr<FakeWindow>& window)> hook);

  // Whether windows with a page can be made, as a toolkit without its web engine says no; while
  // they cannot, create_window throws WindowError for one.
  void set_pages_available(bool available);
  // How many times can_show_pages said no (and so told the user).
  std::size_t pages_refused() const;

  // Default: one screen of 1920 by 1080.
  void set_screens(std::vector<platform::Screen> screens);
  // From now on screens() throws WindowError.
  void fail_screens(bool fail = true);

  // Every window created so far, open or gone, oldest first.
  std::vector<std::shared_ptr<FakeWindow>> created() const;
  // The open windows, as FakeWindow.
  std::vector<std::shared_ptr<FakeWindow>> open_windows() const;
  // The first open window with this title, waiting for one to appear; null after the timeout.
  std::shared_ptr<FakeWindow> wait_for_window(const std::string& title,
                                              std::chrono::milliseconds timeout = 5s) const;
  // Waits until the number of windows ever created reaches count.
  bool wait_for_created(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  // Waits until the background routine of run() has returned.
  bool wait_background_done(std::chrono::milliseconds timeout = 5s) const;

 private:
  std::shared_ptr<FakeWindow::State> state_;
};

// What the page's promise settles with.
struct BridgeReply {
  bool ok = false;
  nlohmann::json result;  // when ok
  std::string error;      // the rejection's message otherwise
};

// Calls a bridge method as the page would: on a worker thread of its own.
std::future<BridgeReply> call_bridge_async(const FakeWindow& window, const std::string& method,
                                           nlohmann::json args = nlohmann::json::array());
// The same, waiting for the answer; after the timeout the reply's error is "timed out".
BridgeReply call_bridge(const FakeWindow& window, const std::string& method,
                        nlohmann::json args = nlohmann::json::array(),
                        std::chrono::milliseconds timeout = 10s);

}  // namespace wf::test
