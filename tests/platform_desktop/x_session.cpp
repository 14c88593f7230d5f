// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform_desktop/x_session.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/gtk_thread.h"

namespace wf::test::desktop {

using platform::linux_os::run_on_gtk_thread;

// Runs GTK inside the test process and lets the test's own thread drive two kinds of window on the
// X display. One background thread runs the main loop, and the window classes pass their GTK calls
// to it through run_on_gtk_thread, bringing results back in captured locals. That loop must be
// running first, so start_gtk_thread() comes before a window is built. Focusing combines an
// outside xdotool command, run through sh(), with GTK's own focus calls, and wait_until() then
// polls from the calling thread while the loop handles the X events.
bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

void start_gtk_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct Ready {
      std::mutex m;
      std::condition_variable cv;
      bool ready = false;
    } ready;
    std::thread([&ready] {
      // gtk_init ends the process when it cannot open the display, so check have_display() before
      // coming here.
      gtk_init(nullptr, nullptr);
      // The idle callback is queued before gtk_main() but dispatched by it, so the flag turns true
      // only once the loop is really running.
      g_idle_add(
          +[](gpointer data) -> gboolean {
            auto& r = *static_cast<Ready*>(data);
            {
              std::lock_guard lock(r.m);
              r.ready = true;
            }
            r.cv.notify_all();
            return G_SOURCE_REMOVE;
          },
          &ready);
      gtk_main();
    }).detach();
    std::unique_lock lock(ready.m);
    ready.cv.wait(lock, [&] { return ready.ready; });
  });
}

std::string sh(const std::string& command, int* status) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  // release() takes the pipe from the unique_ptr so that it is not closed a second time, and
  // calling pclose here gives the wait status the deleter would drop.
  int rc = pclose(pipe.release());
  // A command ending with "exit 3" gives 3; a shell killed by a signal has no exit code and gives
  // -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The condition is tested before the clock, so it runs at least once even with a zero bound. With
// 50 ms and an instant condition the tests fall at about 0, 20, 40 and 60 ms, and the last one
// returns false.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TextWindow::TextWindow(const std::string& title) {
  run_on_gtk_thread([&] {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), 300, 80);
    GtkWidget* e = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(w), e);
    gtk_widget_show_all(w);
    window_ = w;
    entry_ = e;
  });
}

TextWindow::~TextWindow() {
  // Destroying the top-level window destroys the entry inside it too, so entry_ needs no release
  // of its own.
  run_on_gtk_thread([&] { gtk_widget_destroy(GTK_WIDGET(window_)); });
}

std::string TextWindow::text() {
  std::string t;
  // GTK owns the returned string, so it is copied into t while still on the GTK thread.
  run_on_gtk_thread([&] { t = gtk_entry_get_text(GTK_ENTRY(entry_)); });
  return t;
}

void TextWindow::set_text(const std::string& text) {
  run_on_gtk_thread([&] { gtk_entry_set_text(GTK_ENTRY(entry_), text.c_str()); });
}

unsigned long TextWindow::xid() {
  unsigned long id = 0;
  run_on_gtk_thread([&] { id = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window_))); });
  return id;
}

bool TextWindow::focus() {
  auto has_focus = [&] {
    bool f = false;
    run_on_gtk_thread([&] {
      f = gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) && gtk_widget_has_focus(GTK_WIDGET(entry_));
    });
    return f;
  };
  if (!wait_until([&] { return xid() != 0; })) return false;
  // The exit status is ignored: the final poll for focus decides the result, whether or not
  // xdotool succeeded.
  sh("xdotool windowactivate --sync " + std::to_string(xid()) + " 2>/dev/null");
  run_on_gtk_thread([&] {
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(entry_));
  });
  return wait_until(has_focus);
}

TextViewWindow::TextViewWindow(const std::string& title) {
  run_on_gtk_thread([&] {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), 500, 200);
    gtk_window_move(GTK_WINDOW(w), 100, 300);
    GtkWidget* v = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(v), GTK_WRAP_WORD);
    gtk_container_add(GTK_CONTAINER(w), v);
    gtk_widget_show_all(w);
    window_ = w;
    view_ = v;
  });
}

TextViewWindow::~TextViewWindow() {
  run_on_gtk_thread([&] { gtk_widget_destroy(GTK_WIDGET(window_)); });
}

namespace {
// The view owns the buffer, so callers must not unref it.
GtkTextBuffer* buffer_of(void* view) {
  return gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
}
}  // namespace

std::string TextViewWindow::text() {
  std::string t;
  run_on_gtk_thread([&] {
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer_of(view_), &a, &b);
    // Unlike the entry's text, this is a fresh allocation that must be freed; FALSE leaves out
    // invisible text.
    char* c = gtk_text_buffer_get_text(buffer_of(view_), &a, &b, FALSE);
    t = c;
    g_free(c);
  });
  return t;
}

void TextViewWindow::set_text(const std::string& text) {
  run_on_gtk_thread([&] { gtk_text_buffer_set_text(buffer_of(view_), text.c_str(), -1); });
}

// With "teh cat", select(0, 3) selects "teh". An offset beyond the text lands at its end.
void TextViewWindow::select(int start, int end) {
  run_on_gtk_thread([&] {
    GtkTextIter a, b;
    gtk_text_buffer_get_iter_at_offset(buffer_of(view_), &a, start);
    gtk_text_buffer_get_iter_at_offset(buffer_of(view_), &b, end);
    // The insertion cursor comes first and the other bound second, so the cursor sits at the end
    // of the selection, as after selecting forwards.
    gtk_text_buffer_select_range(buffer_of(view_), &b, &a);
  });
}

std::string TextViewWindow::selected_text() {
  std::string t;
  run_on_gtk_thread([&] {
    GtkTextIter a, b;
    // This is false when nothing is selected, and the result stays empty.
    if (gtk_text_buffer_get_selection_bounds(buffer_of(view_), &a, &b)) {
      char* c = gtk_text_buffer_get_text(buffer_of(view_), &a, &b, FALSE);
      t = c;
      g_free(c);
    }
  });
  return t;
}

unsigned long TextViewWindow::xid() {
  unsigned long id = 0;
  run_on_gtk_thread([&] {
    // An unrealized window has no GdkWindow; id then stays 0, which focus() reads as not ready
    // yet.
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_))) id = gdk_x11_window_get_xid(w);
  });
  return id;
}

bool TextViewWindow::has_focus() {
  bool f = false;
  run_on_gtk_thread([&] {
    f = gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) && gtk_widget_has_focus(GTK_WIDGET(view_));
  });
  return f;
}

// Follows the same steps as TextWindow::focus(); the local has_focus lambda hides the method of
// that name.
bool TextViewWindow::focus() {
  auto has_focus = [&] {
    bool f = false;
    run_on_gtk_thread([&] {
      f = gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) && gtk_widget_has_focus(GTK_WIDGET(view_));
    });
    return f;
  };
  if (!wait_until([&] { return xid() != 0; })) return false;
  sh("xdotool windowactivate --sync " + std::to_string(xid()) + " 2>/dev/null");
  run_on_gtk_thread([&] {
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  });
  return wait_until(has_focus);
}

}  // namespace wf::test::desktop
