// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/card_app_side.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/linux/card_channel.h"
#include "platform/linux/card_message.h"
#include "platform/linux/card_protocol.h"
#include "platform/linux/gdk_screens.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/shown_observer.h"
#include "platform/linux/window_probe.h"
#include "platform/linux/x11_focus.h"
#include "platform/user_folders.h"
#include "support/log.h"
#include "support/threads.h"
#include "support/worker_pool.h"

// GDK's X11 part last: its X11 macros (None, True, Status, ...) must not reach the headers above.
#include <gdk/gdkx.h>

// Presents card windows that live in a child process as ordinary Window objects of this one. A
// window with html becomes a RemoteWin, whose operations travel as JSON requests through its Host;
// one without becomes a LocalWin driven on the GTK thread. For each child, one detached thread
// reads replies and events, and another waits out the linger time and then asks the child to quit.
// Impl::mutex guards the current host and the list of open windows, Host::mutex the state of one
// child; where both are held, Impl's is taken first.
extern char** environ;

namespace wf::platform::linux_os {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

class RemoteWin;

// One card-window process and the connection to it.
struct Host {
  pid_t pid = 0;
  std::unique_ptr<CardChannel> channel;

  std::mutex mutex;
  std::condition_variable cv;
  bool gone = false;                        // the process has ended (its end of the connection closed)
  bool retired = false;                     // told to end; no new windows go there
  int pages = 0;                            // card windows open there, and those being created
  std::optional<Clock::time_point> end_at;  // when no window is open: the end of the linger time
  std::uint64_t next_request = 0;
  // Waits in progress by request id. read() takes an entry out when its reply comes, or takes all
  // of them when the process ends.
  std::map<std::uint64_t, std::shared_ptr<std::promise<json>>> replies;
  // Weak, because each RemoteWin owns its Host; strong references here would keep both alive for
  // good.
  std::map<int, std::weak_ptr<RemoteWin>> windows;

  // Sends a request and waits for its reply; the reply's "ok" value, or a WindowError.
  json request(json message) {
    auto reply = std::make_shared<std::promise<json>>();
    auto future = reply->get_future();
    {
      std::lock_guard lock(mutex);
      // Checked under the mutex that read() holds when it sets gone and takes the replies. A
      // request is therefore either refused here or registered in time to be answered at the end.
      if (gone) throw WindowError("the card window process has ended");
      message["id"] = ++next_request;
      // Registered before the send, since the reply can arrive before send() returns.
      replies[next_request] = reply;
    }
    channel->send(message);  // a failed send shows as the process's end, which answers every wait
    // Blocks until read() fulfils the promise, so a call from the reading thread itself would wait
    // forever.
    json r = future.get();
    if (auto e = r.find("error"); e != r.end())
      throw WindowError(e->is_string() ? e->get<std::string>() : "");
    return r.value("ok", json());
  }

  // A card window has closed (or was never created).
  void page_closed(std::chrono::milliseconds linger) {
    {
      std::lock_guard lock(mutex);
      // The linger time starts only at zero: with two windows open, the first close leaves pages
      // at 1 and sets no deadline.
      if (--pages == 0) end_at = Clock::now() + linger;
    }
    cv.notify_all();
  }
};

}  // namespace

// State shared by the toolkit, its windows and the threads of each child. Windows hold it by
// shared_ptr, so it outlives the toolkit object while one of them remains.
struct CardProcessToolkit::Impl : std::enable_shared_from_this<CardProcessToolkit::Impl> {
  std::filesystem::path program;
  std::chrono::milliseconds linger;
  std::thread::id main_thread;
  // Runs bridge calls, closed handlers and the shown observer, so that none of them holds up the
  // thread reading the connection.
  std::shared_ptr<support::WorkerPool> pool = std::make_shared<support::WorkerPool>();
  std::atomic<bool> loop_running{false};
  // Window ids count up from 1 across all child processes, so an id is not used again when a new
  // process starts.
  std::atomic<int> next_window{0};

  mutable std::mutex mutex;
  std::shared_ptr<Host> host;  // the newest card-window process (may have ended or been retired)
  std::vector<std::shared_ptr<Window>> windows;  // open, oldest first
  ShownObserver shown_observer;
  std::function<void(const std::string&)> tell_user;

  // The process for a new card window, counted in its pages; started when none is usable.
  std::shared_ptr<Host> host_for_page() {
    // Held while the process starts too, so two callers at once cannot start two processes.
    std::lock_guard lock(mutex);
    if (host) {
      std::lock_guard host_lock(host->mutex);
      if (!host->gone && !host->retired) {
        // Counted before the window exists, which keeps linger_then_end() from retiring the
        // process during creation.
        ++host->pages;
        // The linger thread needs no wake-up for this: at the old deadline it finds no end time
        // and goes back to waiting.
        host->end_at.reset();
        return host;
      }
    }
    // An older host is only replaced here; windows still open in it keep it alive. If the start
    // throws, the old pointer stays.
    host = start_host();
    std::lock_guard host_lock(host->mutex);
    // Until this line the new host has no pages but no end time either, so its linger thread just
    // waits.
    host->pages = 1;
    return host;
  }

  std::shared_ptr<Host> start_host();
  void read(const std::shared_ptr<Host>& h);
  void linger_then_end(const std::shared_ptr<Host>& h);

  void add(std::shared_ptr<Window> w) {
    std::lock_guard lock(mutex);
    windows.push_back(std::move(w));
  }

  // A window has closed; the GUI loop ends with the last one.
  void remove(const Window* w) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      auto it = std::find_if(windows.begin(), windows.end(), [w](const auto& p) { return p.get() == w; });
      // A window that is not listed changes nothing and does not end the loop.
      if (it == windows.end()) return;
      windows.erase(it);
      last = windows.empty();
    }
    if (last && loop_running)
      post_to_gtk_thread([] {
        // Runs later on the GTK thread, when the loop may already be over; gtk_main_quit() is
        // valid only inside a running loop.
        if (gtk_main_level() > 0) gtk_main_quit();
      });
  }
};

namespace {

// Closed handlers: each runs once, on a worker thread; one subscribed late runs at once.
class ClosedHandlers {
 public:
  void add(std::function<void()> handler, support::WorkerPool& pool) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      pool.post(std::move(handler));
      return;
    }
    handlers_.push_back(std::move(handler));
  }
  // True the first time only.
  bool close(support::WorkerPool& pool) {
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      closed_ = true;
      // Taken in the same locked step that sets closed_. A handler is thus either in this list or
      // sees closed_ in add() and is posted there, never both and never neither.
      handlers.swap(handlers_);
    }
    for (auto& h : handlers) pool.post(std::move(h));
    return true;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::function<void()>> handlers_;
};

// A card window in the card-window process, with the probes in builds that have them.
#if WRENFOLD_CARD_PROBES
class RemoteWindowBase : public Window, public WindowProbe {};
#else
class RemoteWindowBase : public Window {};
#endif

class RemoteWin : public RemoteWindowBase {
 public:
  RemoteWin(std::shared_ptr<CardProcessToolkit::Impl> tk, std::shared_ptr<Host> host, int id, Bridge bridge)
      : tk_(std::move(tk)), host_(std::move(host)), id_(id), bridge_(std::move(bridge)) {}

  void show() override { request({{"op", card_protocol::SHOW}}); }
  void hide() override { request({{"op", card_protocol::HIDE}}); }
  void move(Point p) override { request({{"op", card_protocol::MOVE}, {"x", p.x}, {"y", p.y}}); }
  Point position() override {
    json p = request({{"op", card_protocol::POSITION}});
    return Point{p.value("x", 0), p.value("y", 0)};
  }
  void destroy() override {
    request({{"op", card_protocol::DESTROY}});
    // Closing here as well means that the window is off the list and its handlers are posted by
    // the time destroy() returns, without waiting for the event.
    closed();  // the closed event that follows changes nothing
  }
  void run_script(const std::string& script) override {
    request({{"op", card_protocol::SCRIPT}, {"script", script}});
  }
  void on_closed(std::function<void()> handler) override { handlers_.add(std::move(handler), *tk_->pool); }

#if WRENFOLD_CARD_PROBES
  json evaluate(const std::string& body) override {
    return request({{"op", card_protocol::EVALUATE}, { "body", body }});
  }
  unsigned long x11_id() override {
    try {
      return request({{ "op", card_protocol::XID }}).get<unsigned long>();
    } catch (const std::exception&) {
      return 0;
    }
  }
#endif

  // The window has closed (destroyed, closed by other means, or its process ended).
  void closed(bool lost = false) {
    // Set before the handlers are posted, so a handler that asks lost() gets the right answer.
    if (lost) lost_ = true;
    // The rest must run once per window: a second page_closed() would take another window's place
    // out of the count.
    if (!handlers_.close(*tk_->pool)) return;
    {
      std::lock_guard lock(host_->mutex);
      host_->windows.erase(id_);
    }
    // This drops the list's reference, and members are still read on the next line, so the caller
    // must hold a reference of its own until closed() returns.
    tk_->remove(this);
    host_->page_closed(tk_->linger);
  }

  // A page's call of a bridge method, on a worker thread; the answer goes back to the page.
  void call(std::uint64_t call_id, const std::string& method, const json& args) {
    json answer{{"op", card_protocol::ANSWER}, {"call", call_id}};
    try {
      auto it = bridge_.find(method);
      if (it == bridge_.end()) throw std::runtime_error("unknown method: " + method);
      answer["result"] = it->second(args);
    } catch (const std::exception& e) {
      // The failure goes back to the page as text, so its call is still answered.
      answer["error"] = e.what();
    }
    host_->channel->send(answer);
  }

  int id() const {
    return id_;
  }
  bool lost() const override {
    return lost_;
  }

 private:
  json request(json message) {
    // Refused here once closed, without a round trip to the child.
    if (handlers_.closed()) throw WindowError("the window is gone");
    message["win"] = id_;
    return host_->request(std::move(message));
  }

  std::shared_ptr<CardProcessToolkit::Impl> tk_;
  std::shared_ptr<Host> host_;
  int id_;
  // Const because several workers may look methods up at the same time without a lock.
  const Bridge bridge_;
  ClosedHandlers handlers_;
  std::atomic<bool> lost_{false};
};

// A window without a page: a plain GTK window of this process, never mapped with content.
class LocalWin : public Window, public WindowProbe {
 public:
  // Must run on the GTK thread; create_window() sees to that.
  LocalWin(std::shared_ptr<CardProcessToolkit::Impl> tk, const WindowSpec& desc) : tk_(std::move(tk)) {
    win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win_), desc.title.c_str());
    if (desc.frameless) gtk_window_set_decorated(GTK_WINDOW(win_), FALSE);
    if (desc.on_top) gtk_window_set_keep_above(GTK_WINDOW(win_), TRUE);
    if (desc.fixed_size) gtk_window_set_resizable(GTK_WINDOW(win_), FALSE);
    // Sizes below 1 are raised, so a description of 0 by 0 gives a 1 by 1 window.
    gtk_window_set_default_size(GTK_WINDOW(win_), std::max(1, desc.width), std::max(1, desc.height));
    if (desc.position) gtk_window_move(GTK_WINDOW(win_), desc.position->x, desc.position->y);
    // Covers destroy() as well as a close by other means; both end in on_destroyed().
    g_signal_connect(
        win_, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<LocalWin*>(self)->on_destroyed(); }), this);
  }

  void show() override {
    on_gtk([this] { gtk_widget_show_all(win_); });
  }
  void hide() override {
    on_gtk([this] { gtk_widget_hide(win_); });
  }
  void move(Point p) override {
    on_gtk([this, p] { gtk_window_move(GTK_WINDOW(win_), p.x, p.y); });
  }
  Point position() override {
    Point p;
    on_gtk([this, &p] { gtk_window_get_position(GTK_WINDOW(win_), &p.x, &p.y); });
    return p;
  }
  void destroy() override {
    on_gtk([this] { gtk_widget_destroy(win_); });
  }
  void run_script(const std::string&) override {
    // Goes through on_gtk() so that a destroyed window reports that it is gone, before the lack of
    // a page is considered.
    on_gtk([] { throw WindowError("the window has no page"); });
  }
  void on_closed(std::function<void()> handler) override { handlers_.add(std::move(handler), *tk_->pool); }

  json evaluate(const std::string&) override { throw WindowError("the window has no page"); }
  unsigned long x11_id() override {
    unsigned long id = 0;
    // Bypasses on_gtk(), because a destroyed window gives 0 here instead of an exception. So does
    // one not yet realized, or one on a display that is not X11.
    run_on_gtk_thread([&] {
      GdkWindow* gw = alive_ ? gtk_widget_get_window(win_) : nullptr;
      if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) id = GDK_WINDOW_XID(gw);
    });
    return id;
  }

 private:
  void on_gtk(const std::function<void()>& fn) {
    run_on_gtk_thread([&] {
      // alive_ is read and written on the GTK thread alone and so needs no lock.
      if (!alive_) throw WindowError("the window is gone");
      fn();
    });
  }

  void on_destroyed() {
    if (!alive_) return;
    alive_ = false;
    // GTK may emit "destroy" more than once; without this a later emission could reach a freed
    // object.
    g_signal_handlers_disconnect_by_data(win_, this);
    handlers_.close(*tk_->pool);
    tk_->remove(this);  // may release the last reference: nothing of this after it
  }

  std::shared_ptr<CardProcessToolkit::Impl> tk_;
  GtkWidget* win_ = nullptr;
  bool alive_ = true;  // GTK thread
  ClosedHandlers handlers_;
};

}  // namespace

// Starts the child with one end of a socket pair and gives the other end to the Host's channel.
// Throws WindowError when the pair or the process cannot be made. The caller holds Impl::mutex and
// sets the page count.
std::shared_ptr<Host> CardProcessToolkit::Impl::start_host() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw WindowError(std::string("cannot connect to the card window process: ") + std::strerror(errno));
  // The child's end goes to descriptor 3, from a number that cannot be 3 itself.
  const int child_end = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry close-on-exec, so this descriptor alone survives into the
  // new program; the action below closes everything above it.
  posix_spawn_file_actions_adddup2(&actions, child_end, CARD_PROCESS_FD);
  posix_spawn_file_actions_addclosefrom_np(&actions, CARD_PROCESS_FD + 1);
  std::string path = program.string();
  std::string arg = CARD_PROCESS_ARGUMENT;
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno. A failed duplication skips the
  // spawn and takes the same error path.
  const int rc = child_end < 0 ? errno : posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // This process must not keep the child's end open, or receive() would never see the connection
  // close when the child dies.
  if (child_end >= 0) ::close(child_end);
  if (rc != 0) {
    ::close(fds[0]);
    throw WindowError("cannot start the card window process " + path + ": " + std::strerror(rc));
  }
  auto h = std::make_shared<Host>();
  h->pid = pid;
  h->channel = std::make_unique<CardChannel>(fds[0]);
  std::weak_ptr<Impl> weak = weak_from_this();
  // The weak reference is locked once and then held for the whole of read(), so Impl stays alive
  // until this child has ended. The linger thread does the same.
  support::threads::start_detached([weak, h] {
    if (auto self = weak.lock()) self->read(h);
  });
  support::threads::start_detached([weak, h] {
    if (auto self = weak.lock()) self->linger_then_end(h);
  });
  return h;
}

// The reading side of one connection, until the process has ended.
void CardProcessToolkit::Impl::read(const std::shared_ptr<Host>& h) {
  auto find = [&h](int win) -> std::shared_ptr<RemoteWin> {
    std::lock_guard lock(h->mutex);
    auto it = h->windows.find(win);
    return it == h->windows.end() ? nullptr : it->second.lock();
  };
  for (;;) {
    auto line = h->channel->receive();
    auto m = line ? read_card_message(*line) : std::nullopt;
    if (!m) {
      // A process that says something malformed can be trusted with nothing more: it is ended,
      // and everything waiting on it is answered as if it had crashed.
      if (line || h->channel->malformed()) {
        support::log::wrenfold("Card window process sent a malformed message; ending it.");
        ::kill(h->pid, SIGKILL);
      }
      break;
    }
    if (auto* r = std::get_if<CardReply>(&*m)) {
      std::shared_ptr<std::promise<json>> p;
      {
        std::lock_guard lock(h->mutex);
        auto it = h->replies.find(r->id);
        // A reply to an id nobody waits for is ignored.
        if (it == h->replies.end()) continue;
        p = it->second;
        h->replies.erase(it);
      }
      p->set_value(std::move(r->message));
    } else if (auto* c = std::get_if<CardClosed>(&*m)) {
      if (auto w = find(c->win)) w->closed();
    } else if (auto* call = std::get_if<CardCall>(&*m)) {
      if (auto w = find(call->win)) {
        // Run on a worker because a bridge method may itself make a window request, whose reply
        // only this thread can read.
        pool->post([w, call = std::move(*call)] { w->call(call.call, call.method, call.args); });
      } else {
        // The page is still waiting for its call, so it gets an error instead of silence.
        h->channel->send(
            {{"op", card_protocol::ANSWER}, {"call", call->call}, {"error", "the window is gone"}});
      }
    } else if (auto* shown = std::get_if<CardShown>(&*m)) {
      shown_observer.notify(shown->title, *pool);
    }
  }
  // The process has ended: every wait is answered, every window it held is closed.
  std::vector<std::shared_ptr<RemoteWin>> open;
  std::map<std::uint64_t, std::shared_ptr<std::promise<json>>> waiting;
  bool expected = false;
  {
    std::lock_guard lock(h->mutex);
    h->gone = true;
    // Only an end that linger_then_end() asked for counts as expected; otherwise the windows are
    // marked lost.
    expected = h->retired;
    waiting.swap(h->replies);
    // Strong references are gathered first and closed after the lock is released, because closed()
    // takes this same mutex.
    for (auto& [id, weak] : h->windows)
      if (auto w = weak.lock()) open.push_back(w);
  }
  // Wakes the linger thread, which sees gone and returns.
  h->cv.notify_all();
  for (auto& [id, p] : waiting) p->set_value(json{{"error", "the card window process has ended"}});
  if (!expected && !open.empty()) support::log::wrenfold("Card window process ended; closing its windows.");
  for (auto& w : open) w->closed(!expected);
  h->channel->shut_down();
  // Reaps the child so that it does not stay behind as a zombie.
  waitpid(h->pid, nullptr, 0);
}

// Tells the process to end once no card window has been open there for the linger time.
void CardProcessToolkit::Impl::linger_then_end(const std::shared_ptr<Host>& h) {
  {
    std::unique_lock lock(h->mutex);
    for (;;) {
      if (h->gone) return;
      // With a linger of 20 s, a last close at 0 s sets the end to 20 s. A window opened at 15 s
      // clears it, so the wake at 20 s leads to an untimed wait; if that window closes at 30 s,
      // the new end is 50 s.
      if (h->pages == 0 && h->end_at) {
        if (Clock::now() >= *h->end_at) break;
        h->cv.wait_until(lock, *h->end_at);
      } else {
        h->cv.wait(lock);
      }
    }
    // Set under the lock that covered the check, so host_for_page() either counted its page in
    // time or sees retired and starts a new process.
    h->retired = true;
  }
  h->channel->send({{"op", card_protocol::QUIT}});
}

CardProcessToolkit::CardProcessToolkit(std::filesystem::path host_program, std::chrono::milliseconds linger)
    : impl_(std::make_shared<Impl>()) {
  impl_->program = std::move(host_program);
  impl_->linger = linger;
  impl_->main_thread = std::this_thread::get_id();
  // Unlike gtk_init(), this reports a missing display instead of ending the program.
  if (!gtk_init_check(nullptr, nullptr)) throw WindowError("cannot open the display");
  install_x_error_handler();
}

CardProcessToolkit::~CardProcessToolkit() = default;

std::shared_ptr<Window> CardProcessToolkit::create_window(const WindowSpec& desc, Bridge bridge) {
  if (desc.html.empty()) {
    std::shared_ptr<LocalWin> w;
    run_on_gtk_thread([&] { w = std::make_shared<LocalWin>(impl_, desc); });
    impl_->add(w);
    return w;
  }
  json methods = json::array();
  // Only the method names cross to the child; the functions stay here and are run by
  // RemoteWin::call().
  for (const auto& [name, fn] : bridge) methods.push_back(name);
  auto host = impl_->host_for_page();
  const int id = ++impl_->next_window;
  auto w = std::make_shared<RemoteWin>(impl_, host, id, std::move(bridge));
  {
    std::lock_guard lock(host->mutex);
    // Registered before the request is sent, so a page's call or a close during creation already
    // finds its window.
    host->windows[id] = w;
  }
  try {
    host->request(
        {{"op", card_protocol::CREATE}, {"win", id}, {"desc", spec_to_json(desc)}, {"methods", methods}});
  } catch (...) {
    {
      std::lock_guard lock(host->mutex);
      host->windows.erase(id);
    }
    // Gives back the place taken by host_for_page(), so a refused window does not keep the process
    // from its linger time.
    host->page_closed(impl_->linger);
    throw;
  }
  // Listed only once created, so windows() does not show one whose creation failed.
  impl_->add(w);
  return w;
}

bool CardProcessToolkit::can_show_pages() {
  if (::access(impl_->program.c_str(), X_OK) == 0) return true;
  const std::string message =
      "Wrenfold cannot show its windows: " + impl_->program.string() +
      (::access(impl_->program.c_str(), F_OK) == 0 ? " cannot be run." : " is missing.") +
      " Reinstall Wrenfold to put it back.";
  support::log::wrenfold(message);
  std::function<void(const std::string&)> tell;
  {
    std::lock_guard lock(impl_->mutex);
    // Copied so that the hook runs without the lock and may call the toolkit itself.
    tell = impl_->tell_user;
  }
  if (tell) {
    try {
      tell(message);
    } catch (...) {
    }
  }
  return false;
}

void CardProcessToolkit::set_tell_user(std::function<void(const std::string& message)> tell) {
  std::lock_guard lock(impl_->mutex);
  impl_->tell_user = std::move(tell);
}

void CardProcessToolkit::prepare(const std::string& sample_page) {
  std::shared_ptr<Host> host;
  try {
    host = impl_->host_for_page();
  } catch (const std::exception& e) {
    support::log::wrenfold(std::string("Card windows cannot be readied: ") + e.what());
    return;
  }
  // Sent without an id and not waited for: the caller goes on while the child lays out the page.
  host->channel->send({{"op", card_protocol::PREPARE}, {"page", sample_page}});
  host->page_closed(impl_->linger);  // nothing opened: the linger time starts now
}

std::vector<std::shared_ptr<Window>> CardProcessToolkit::windows() {
  std::lock_guard lock(impl_->mutex);
  return impl_->windows;
}

std::vector<Screen> CardProcessToolkit::screens() {
  std::vector<Screen> out;
  run_on_gtk_thread([&] { out = gdk_screens(); });
  return out;
}

void CardProcessToolkit::run(std::function<void()> background) {
  if (std::this_thread::get_id() != impl_->main_thread)
    throw WindowError("the GUI loop must run on the main thread");
  // With no window open, no close would come to end the loop, so it is not entered.
  if (windows().empty()) return;
  impl_->loop_running = true;
  if (background) {
    // The thread is detached, so run() does not wait for it and may return while it still works.
    post_to_gtk_thread([background = std::move(background)] { std::thread(background).detach(); });
  }
  gtk_main();
  impl_->loop_running = false;
}

void CardProcessToolkit::set_shown_observer(std::function<void(const std::string&)> observer) {
  impl_->shown_observer.set(std::move(observer));
}

int CardProcessToolkit::card_process_pid() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->host) return 0;
  std::lock_guard host_lock(impl_->host->mutex);
  // A retired process counts as none, even while it is still shutting down.
  return impl_->host->gone || impl_->host->retired ? 0 : impl_->host->pid;
}

std::filesystem::path card_process_program() {
  const auto dir = executable_dir();
  const auto beside = dir / "wrenfold-cards";
  if (std::filesystem::exists(beside)) return beside;
  // For an executable in /usr/bin this gives /usr/libexec/wrenfold/wrenfold-cards.
  return dir.parent_path() / "libexec" / "wrenfold" / "wrenfold-cards";
}

}  // namespace wf::platform::linux_os
