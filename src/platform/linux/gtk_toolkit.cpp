// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/gtk_toolkit.h"

#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/linux/shown_observer.h"
#include "support/log.h"

#include "platform/linux/gdk_screens.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/x11_focus.h"
#include "support/bridge.h"
#include "support/css_text.h"
#include "support/worker_pool.h"

// GDK's X11 part last: its X11 macros (None, True, Status, ...) must not reach the headers above.
#include <gdk/gdkx.h>

namespace wf::platform::linux_os {
namespace {

// The hidden page that keeps the web process ready when no sample page is given.
constexpr const char* kSparePage = "<!doctype html><meta charset=\"utf-8\"><title></title>";

constexpr guint kShowFallbackMs = 3000;  // a page that never finishes loading still shows

using Fn = std::function<void()>;

// The page's send function: WebKit's message handler answers with a promise of the reply text.
std::string page_script() {
  return support::bridge::page_script(std::string("(text) => window.webkit.messageHandlers.") +
                                      support::bridge::NAME + ".postMessage(text)");
}

// The pages name their font as var(--ui-font, <a list for every platform>). Here it is the desktop's
// interface font (the family of GTK's font setting), which is what that list comes to on this
// desktop anyway; naming it outright spares each new web process a search through the families the
// desktop lacks, which costs tens of milliseconds before a cold page can show.
std::string ui_font_style_sheet() {
  gchar* setting = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &setting, nullptr);
  std::string families;
  if (setting != nullptr) {
    PangoFontDescription* font = pango_font_description_from_string(setting);
    if (const char* family = pango_font_description_get_family(font)) families = family;
    pango_font_description_free(font);
    g_free(setting);
  }
  return ":root { --ui-font: " + support::css::font_family_list(families) + "; }";
}

void post_main(Fn fn) {
  post_to_gtk_thread(std::move(fn));
}
guint post_main_after(guint ms, Fn fn) {
  return post_to_gtk_thread_after(std::chrono::milliseconds(ms), std::move(fn));
}

}  // namespace

class GtkWin;

struct GtkToolkit::Impl {
  std::thread::id main_thread;
  std::atomic<bool> loop_running{false};
  std::atomic<bool> loop_ended{false};
  std::shared_ptr<support::WorkerPool> pool = std::make_shared<support::WorkerPool>();

  // GTK thread only.
  std::vector<std::shared_ptr<GtkWin>> windows;
  WebKitWebContext* context = nullptr;
  WebKitWebView* spare = nullptr;  // hidden page that holds the shared web process
  int pages_open = 0;
  guint linger_source = 0;
  std::string font_sheet;  // made with the web context

  // A content manager for a page of this toolkit (the spare one included): with the font sheet.
  WebKitUserContentManager* new_content_manager() const {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(font_sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, sheet);
    webkit_user_style_sheet_unref(sheet);
    return ucm;
  }

  ShownObserver shown_observer;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Runs fn on the GTK thread and returns when it is done; exceptions reach the caller.
  void on_gtk(const Fn& fn) {
    if (on_main()) {
      fn();
      return;
    }
    if (loop_ended) throw WindowError("the GUI loop has ended");
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // fn is captured by reference, which holds because the caller waits below. The promise is
    // shared because the waiter may wake and leave while set_value is still returning.
    post_main([done, &fn] {
      try {
        fn();
        done->set_value();
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    future.get();
  }

  // `sample`: a page like the ones expected next, laid out ahead so that theirs starts warm.
  void ensure_spare(const std::string& sample = {}) {
    if (context == nullptr) {
      font_sheet = ui_font_style_sheet();
      context = webkit_web_context_new_ephemeral();
      webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    }
    if (spare == nullptr) {
      WebKitUserContentManager* ucm = new_content_manager();
      spare = WEBKIT_WEB_VIEW(g_object_ref_sink(
          g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr)));
      g_object_unref(ucm);
      webkit_web_view_load_html(spare, sample.empty() ? kSparePage : sample.c_str(), nullptr);
    }
  }

  // Lets the spare page (and so the web process) go SPARE_LINGER from now unless a page opens.
  void schedule_linger() {
    if (linger_source != 0) g_source_remove(linger_source);
    linger_source = post_main_after(static_cast<guint>(SPARE_LINGER.count() * 1000), [this] {
      // The source removes itself after this run, so the id is cleared, or a later g_source_remove
      // would name a source that is gone.
      linger_source = 0;
      if (pages_open == 0 && spare != nullptr) {
        g_object_unref(spare);
        spare = nullptr;
      }
    });
  }

  void cancel_linger() {
    if (linger_source != 0) g_source_remove(linger_source);
    linger_source = 0;
  }
};

namespace {

struct BridgeData {
  std::shared_ptr<const Bridge> bridge;
  std::shared_ptr<support::WorkerPool> pool;
};

void delete_bridge_data(gpointer data, GClosure*) {
  std::unique_ptr<BridgeData> owned(static_cast<BridgeData*>(data));
}

// Runs the named method on a worker and answers the page's promise on the GTK thread.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* bd = static_cast<BridgeData*>(data);
  std::string message;
  if (char* text = jsc_value_to_string(value)) {
    message = text;
    g_free(text);
  }
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  support::bridge::dispatch_on(*bd->pool, bd->bridge, std::move(message), [ctx, reply](std::string answer) {
    post_main([ctx, reply, answer = std::move(answer)] {
      JSCValue* v = jsc_value_new_string(ctx, answer.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
  return TRUE;
}

// Pages are self-contained: no navigation away from the document, no new windows, no context menu.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // The page's own load comes through here too: without a base address its URI is about:blank,
    // so that one must pass.
    if (uri != nullptr && g_strcmp0(uri, "about:blank") != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

}  // namespace

class GtkWin : public Window, public WindowProbe, public std::enable_shared_from_this<GtkWin> {
 public:
  // The constructor only stores its arguments: build needs weak_from_this, which works once a
  // shared_ptr owns the object.
  GtkWin(std::shared_ptr<GtkToolkit::Impl> tk, std::string title)
      : tk_(std::move(tk)), title_(std::move(title)) {}

  // GTK thread.
  void build(const WindowSpec& desc, Bridge bridge) {
    win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win_), title_.c_str());
    if (desc.frameless) gtk_window_set_decorated(GTK_WINDOW(win_), FALSE);
    if (desc.on_top) gtk_window_set_keep_above(GTK_WINDOW(win_), TRUE);
    if (desc.fixed_size) gtk_window_set_resizable(GTK_WINDOW(win_), FALSE);
    if (desc.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(win_);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win_, visual);
      gtk_widget_set_app_paintable(win_, TRUE);
    }
    const int w = std::max(1, desc.width), h = std::max(1, desc.height);
    gtk_window_set_default_size(GTK_WINDOW(win_), w, h);
    // On Wayland a window cannot place itself nor stay above the others; where the compositor
    // has the layer-shell protocol, a card window is a surface of the overlay layer placed by its
    // margins from the top left corner (no anchor: centred), and takes the keyboard when shown.
    if (desc.on_top && !GDK_IS_X11_DISPLAY(gtk_widget_get_display(win_)) && gtk_layer_is_supported()) {
      layered_ = true;
      gtk_layer_init_for_window(GTK_WINDOW(win_));
      gtk_layer_set_namespace(GTK_WINDOW(win_), "wrenfold");
      gtk_layer_set_layer(GTK_WINDOW(win_), GTK_LAYER_SHELL_LAYER_OVERLAY);
      gtk_layer_set_keyboard_mode(GTK_WINDOW(win_), GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
      if (desc.position) place_layer(*desc.position);
    } else if (desc.position) {
      gtk_window_move(GTK_WINDOW(win_), desc.position->x, desc.position->y);
    } else if (!desc.html.empty()) {
      gtk_window_set_position(GTK_WINDOW(win_), GTK_WIN_POS_CENTER);
    }
    g_signal_connect(
        win_, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<GtkWin*>(self)->on_destroyed(); }), this);

    if (desc.html.empty()) return;  // a window without a page: no web view, no web process

    tk_->cancel_linger();
    tk_->ensure_spare();
    ++tk_->pages_open;
    has_page_ = true;

    WebKitUserContentManager* ucm = tk_->new_content_manager();
    WebKitUserScript* script =
        webkit_user_script_new(page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    auto data = std::make_unique<BridgeData>(
        BridgeData{std::make_shared<const Bridge>(std::move(bridge)), tk_->pool});
    g_signal_connect_data(
        ucm, (std::string("script-message-with-reply-received::") + support::bridge::NAME).c_str(),
        G_CALLBACK(on_bridge_message), data.release(), delete_bridge_data, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, support::bridge::NAME,
                                                                           nullptr);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", tk_->spare, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(
        settings, std::getenv("WRENFOLD_PAGE_CONSOLE") != nullptr);
    if (desc.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                       if (ev == WEBKIT_LOAD_FINISHED) static_cast<GtkWin*>(self)->on_loaded();
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                       if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                       // The page is gone for good: close the window rather than leave a blank card on top,
                       // so that whoever waits on it gets its closed event.
                       auto* me = static_cast<GtkWin*>(self);
                       wf::support::log::wrenfold("Web page process ended; closing window: " + me->title_);
                       // Not from inside the view's own signal.
                       post_main([weak = me->weak_from_this()] {
                         if (auto w = weak.lock(); w && w->alive_) gtk_widget_destroy(w->win_);
                       });
                     }),
                     this);
    g_signal_connect(win_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* me = static_cast<GtkWin*>(self);
                       me->tk_->shown_observer.notify(me->title_, *me->tk_->pool);
                       return FALSE;
                     }),
                     this);
    webkit_web_view_load_html(view_, desc.html.c_str(), nullptr);
    std::weak_ptr<GtkWin> weak = weak_from_this();
    post_main_after(kShowFallbackMs, [weak] {
      if (auto me = weak.lock(); me && me->alive_ && !me->loaded_ && me->want_shown_) me->map_now();
    });
  }

  void show() override {
    tk_->on_gtk([this] {
      require_alive();
      // A page still loading is only marked as wanted; on_loaded then maps it, so that no blank
      // window shows.
      want_shown_ = true;
      if (!has_page_ || loaded_) map_now();
    });
  }

  void hide() override {
    tk_->on_gtk([this] {
      require_alive();
      // Cleared so that a load that finishes later does not bring the window back.
      want_shown_ = false;
      gtk_widget_hide(win_);
    });
  }

  void move(Point p) override {
    tk_->on_gtk([this, p] {
      require_alive();
      if (layered_) {
        place_layer(p);
      } else {
        gtk_window_move(GTK_WINDOW(win_), p.x, p.y);
      }
    });
  }

  Point position() override {
    Point p;
    tk_->on_gtk([this, &p] {
      require_alive();
      if (layered_) {
        p = layer_position_;
      } else {
        gtk_window_get_position(GTK_WINDOW(win_), &p.x, &p.y);
      }
    });
    return p;
  }

  void destroy() override {
    tk_->on_gtk([this] {
      require_alive();
      gtk_widget_destroy(win_);
    });
  }

  void run_script(const std::string& script) override {
    tk_->on_gtk([this, &script] {
      require_alive();
      if (view_ == nullptr) throw WindowError("the window has no page");
      // script is copied into the callback, since it may run long after this call has returned.
      // Its result and errors go unreported.
      after_load([this, script](bool ok) {
        if (ok)
          webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
      });
    });
  }

  void on_closed(std::function<void()> handler) override {
    // The handler runs on a worker in both cases; one added to a closed window is posted at once
    // instead of being lost.
    tk_->on_gtk([this, &handler] {
      if (alive_) {
        closed_handlers_.push_back(std::move(handler));
      } else {
        tk_->pool->post(std::move(handler));
      }
    });
  }

  // body is the inside of an async function, so a value comes back through return: "return 1 + 1"
  // gives 2. Call this off the GTK thread, since the wait would block the loop that delivers the
  // result.
  nlohmann::json evaluate(const std::string& body) override {
    auto result = std::make_shared<std::promise<nlohmann::json>>();
    auto future = result->get_future();
    tk_->on_gtk([this, &body, result] {
      require_alive();
      if (view_ == nullptr) throw WindowError("the window has no page");
      after_load([this, body, result](bool ok) {
        if (!ok) {
          result->set_exception(std::make_exception_ptr(WindowError("the window is gone")));
          return;
        }
        using Holder = std::shared_ptr<std::promise<nlohmann::json>>;
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
              std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
              GError* err = nullptr;
              JSCValue* v =
                  webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
              if (v == nullptr) {
                std::string msg = err != nullptr ? err->message : "script failed";
                if (err != nullptr) g_error_free(err);
                (*holder)->set_exception(std::make_exception_ptr(WindowError(msg)));
                return;
              }
              nlohmann::json out;
              // JSON has no undefined, so a script without a return value gives null.
              if (!jsc_value_is_undefined(v)) {
                char* text = jsc_value_to_json(v, 0);
                out = text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
                g_free(text);
              }
              g_object_unref(v);
              (*holder)->set_value(std::move(out));
            },
            std::make_unique<Holder>(result).release());
      });
    });
    // The limit covers the page's loading as well as the script, so loaded_ is read to tell the
    // two apart in the message.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      bool loaded = false;
      tk_->on_gtk([this, &loaded] { loaded = loaded_; });
      throw WindowError(loaded ? "script did not finish" : "script did not finish: the page never loaded");
    }
    return future.get();
  }

  unsigned long x11_id() override {
    unsigned long id = 0;
    tk_->on_gtk([this, &id] {
      // An id of 0 stands for a window that is gone, not yet realized or not on X11.
      if (!alive_) return;
      GdkWindow* gw = gtk_widget_get_window(win_);
      if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) id = GDK_WINDOW_XID(gw);
    });
    return id;
  }

  bool alive() const { return alive_; }

 private:
  // GTK thread.
  void place_layer(Point p) {
    layer_position_ = p;
    gtk_layer_set_anchor(GTK_WINDOW(win_), GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    gtk_layer_set_anchor(GTK_WINDOW(win_), GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
    gtk_layer_set_margin(GTK_WINDOW(win_), GTK_LAYER_SHELL_EDGE_TOP, p.y);
    gtk_layer_set_margin(GTK_WINDOW(win_), GTK_LAYER_SHELL_EDGE_LEFT, p.x);
  }

  void require_alive() const {
    if (!alive_) throw WindowError("the window is gone");
  }

  // Runs fn now or keeps it for later. Each kept fn is called once: with true from on_loaded, or
  // with false from on_destroyed when the window goes first.
  void after_load(std::function<void(bool)> fn) {
    if (loaded_) {
      fn(true);
    } else {
      pending_.push_back(std::move(fn));
    }
  }

  void on_loaded() {
    if (loaded_) return;
    loaded_ = true;
    // Moved out first, so that a callback that touches pending_ does not disturb this loop. The
    // queued scripts are issued before the window is mapped.
    auto pending = std::move(pending_);
    for (auto& fn : pending) fn(true);
    if (want_shown_) map_now();
  }

  void map_now() {
    // A repeated show must not run the rest, or the window could record itself as the one active
    // before.
    if (gtk_widget_get_visible(win_)) return;
    // Read before the window is mapped, since mapping can change the active window.
    const unsigned long before = active_window();
    gtk_widget_show_all(win_);
    if (has_page_) {
      // Remember where the focus was so that it can go back there when this window goes.
      // Over another card window (two popups at once): back to that one, or, once it is gone, to
      // where that one came from.
      previous_active_ = before;
      // Say editor 10 is active when card 20 opens, and card 30 then opens over 20: 30 gets
      // previous 20 and fallback 10. If 20 closes first, closing 30 goes back to 10.
      if (const GtkWin* own = find_own(before)) fallback_active_ = own->previous_active_;
      GdkWindow* gw = gtk_widget_get_window(win_);
      // A real server time makes the request look recent; window managers may refuse the focus to
      // one without.
      guint32 when =
          (gw != nullptr && GDK_IS_X11_WINDOW(gw)) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(GTK_WINDOW(win_), when);
      gtk_widget_grab_focus(GTK_WIDGET(view_));
    }
  }

  const GtkWin* find_own(unsigned long w) const {
    if (w == 0) return nullptr;
    for (const auto& other : tk_->windows) {
      if (!other->alive_ || other.get() == this) continue;
      GdkWindow* gw = gtk_widget_get_window(other->win_);
      if (gw != nullptr && GDK_IS_X11_WINDOW(gw) && GDK_WINDOW_XID(gw) == w) return other.get();
    }
    return nullptr;
  }

  void on_destroyed() {
    if (!alive_) return;
    // The list may hold the last reference; keep stops this object from being deleted halfway
    // through.
    auto keep = shared_from_this();
    // Hand the focus back when this window held it, before anyone acts on the window that had it.
    if (previous_active_ != 0) {
      GdkWindow* gw = gtk_widget_get_window(win_);
      const unsigned long mine = (gw != nullptr && GDK_IS_X11_WINDOW(gw)) ? GDK_WINDOW_XID(gw) : 0;
      const unsigned long now = active_window();
      // If another window has become active in the meantime, it keeps the focus.
      if (now == mine || now == 0) {
        if (viewable(previous_active_)) {
          activate(previous_active_);
        } else if (viewable(fallback_active_)) {
          activate(fallback_active_);
        }
      }
    }
    // Set before the callbacks below run, so that whatever they call sees the window as gone.
    alive_ = false;
    auto& list = tk_->windows;
    list.erase(std::remove(list.begin(), list.end(), keep), list.end());
    // These handlers carry a plain pointer to this object, which may not outlive this call.
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(win_, this);
    if (has_page_ && --tk_->pages_open == 0) tk_->schedule_linger();
    auto pending = std::move(pending_);
    // Waiting evaluate calls get their error here instead of running into their time limit.
    for (auto& fn : pending) fn(false);
    for (auto& h : closed_handlers_) tk_->pool->post(std::move(h));
    closed_handlers_.clear();
    // loop_running is checked because gtk_main_quit needs a running loop, and the last window may
    // also be closed before run.
    if (list.empty() && tk_->loop_running) gtk_main_quit();
  }

  friend struct GtkToolkit::Impl;
  std::shared_ptr<GtkToolkit::Impl> tk_;
  std::string title_;
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool layered_ = false;  // a layer-shell surface (Wayland): placed by its margins
  Point layer_position_;
  bool has_page_ = false;
  bool alive_ = true;
  bool loaded_ = false;
  bool want_shown_ = false;
  unsigned long previous_active_ = 0;  // active when this window was mapped
  unsigned long fallback_active_ = 0;  // where that one came from, when it is one of ours
  std::vector<std::function<void(bool)>> pending_;
  std::vector<std::function<void()>> closed_handlers_;
};

GtkToolkit::GtkToolkit() : impl_(std::make_shared<Impl>()) {
  impl_->main_thread = std::this_thread::get_id();
  // The cards are small static pages drawn in software. Without compositing mode WebKit also skips
  // its probe of GTK's GL, which warns on every start where GDK's GL is off.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) throw WindowError("cannot open the display");
  install_x_error_handler();
}

GtkToolkit::~GtkToolkit() = default;

std::shared_ptr<Window> GtkToolkit::create_window(const WindowSpec& desc, Bridge bridge) {
  std::shared_ptr<GtkWin> win;
  impl_->on_gtk([&] {
    win = std::make_shared<GtkWin>(impl_, desc.title);
    win->build(desc, std::move(bridge));
    impl_->windows.push_back(win);
    // This is already the GUI thread, so show runs at once. A window without a page stays hidden
    // until its caller shows it.
    if (!desc.html.empty()) win->show();
  });
  return win;
}

std::vector<std::shared_ptr<Window>> GtkToolkit::windows() {
  std::vector<std::shared_ptr<Window>> out;
  impl_->on_gtk([&] {
    for (const auto& w : impl_->windows) out.push_back(w);
  });
  return out;
}

std::vector<Screen> GtkToolkit::screens() {
  std::vector<Screen> out;
  impl_->on_gtk([&] { out = gdk_screens(); });
  return out;
}

void GtkToolkit::run(std::function<void()> background) {
  if (!impl_->on_main()) throw WindowError("the GUI loop must run on the main thread");
  // The loop ends when the last window goes, so without a window nothing would end it.
  if (impl_->windows.empty()) return;
  impl_->loop_running = true;
  if (background) {
    // Posted rather than started here, so that the thread begins once the loop is serving and its
    // calls can be answered.
    post_main([background = std::move(background)] { std::thread(background).detach(); });
  }
  gtk_main();
  impl_->loop_running = false;
  impl_->loop_ended = true;
}

void GtkToolkit::prepare(const std::string& sample_page) {
  auto impl = impl_;
  auto ready = [impl, sample_page] {
    impl->ensure_spare(sample_page);
    if (impl->pages_open == 0) impl->schedule_linger();
  };
  // Never waits for the GTK thread; on it (before run() too), the web process starts at once.
  if (impl->on_main()) {
    ready();
  } else {
    post_main(std::move(ready));
  }
}

void GtkToolkit::set_shown_observer(std::function<void(const std::string&)> observer) {
  impl_->shown_observer.set(std::move(observer));
}

}  // namespace wf::platform::linux_os
