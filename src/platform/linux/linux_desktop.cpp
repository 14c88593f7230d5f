// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/linux_desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "platform/linux/gtk_thread.h"

namespace wf::platform::linux_os {

// Opens web addresses in the default browser and shows a modal information box that blocks its
// caller until it is answered. open_url hands an address to GIO after is_web_address has accepted
// it. show_info_message runs the dialog itself when its thread owns or can take the default main
// context; otherwise it posts the dialog to the GTK thread and sleeps on a Waiter that on_response
// completes.
bool is_web_address(const std::string& url) {
  // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
  // fail the <= 0x20 test.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    if (error) g_error_free(error);
    return false;
  }
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const char* host = g_uri_get_host(uri);
  bool ok = (scheme == "http" || scheme == "https") && host && *host;
  g_uri_unref(uri);
  return ok;
}

// A refused address returns false, while a launch that GIO reports as failed throws BrowserError
// with its message, so callers can tell the two apart.
bool LinuxDesktop::open_url(const std::string& url) {
  if (!is_web_address(url)) return false;
  GError* error = nullptr;
  // GIO looks up the scheme's default handler and starts it with the address as one argument.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return true;
  std::string why = error && error->message ? error->message : "no browser is set up for web addresses";
  if (error) g_error_free(error);
  throw BrowserError(why);
}

namespace {

GtkWidget* make_dialog(const std::string& text, const std::string& caption) {
  // The text goes in through "%s" so that a percent sign in it is not read as a format directive.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void on_response(GtkDialog* dialog, gint, gpointer data) {
  // data is a heap-held shared_ptr that free_waiter deletes with the signal's closure. That share
  // keeps the Waiter alive here even if the woken caller has already dropped its own.
  auto& waiter = **static_cast<std::shared_ptr<Waiter>*>(data);
  {
    std::lock_guard lock(waiter.mutex);
    waiter.done = true;
  }
  waiter.cv.notify_all();
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_waiter(gpointer data, GClosure*) {
  std::unique_ptr<std::shared_ptr<Waiter>>(static_cast<std::shared_ptr<Waiter>*>(data));
}

}  // namespace

void LinuxDesktop::show_info_message(const std::string& text, const std::string& caption) {
  GMainContext* context = g_main_context_default();
  // Remembered so that the context is released below only when this call acquired it.
  bool owner = g_main_context_is_owner(context);
  // Nobody runs the main loop (the second-instance notice before the GUI starts): run the dialog
  // here, holding the context for the call.
  if (owner || g_main_context_acquire(context)) {
    if (gdk_display_get_default() || gtk_init_check(nullptr, nullptr)) {
      GtkWidget* dialog = make_dialog(text, caption);
      gtk_dialog_run(GTK_DIALOG(dialog));
      // gtk_dialog_run leaves the dialog in existence; after destroying it, the pending events are
      // worked off so that the window is gone before returning.
      gtk_widget_destroy(dialog);
      while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
    }
    if (!owner) g_main_context_release(context);
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  post_to_gtk_thread([text, caption, waiter] {
    GtkWidget* dialog = make_dialog(text, caption);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                          std::make_unique<std::shared_ptr<Waiter>>(waiter).release(), free_waiter,
                          GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
  std::unique_lock lock(waiter->mutex);
  // The done flag covers an answer given before the wait starts as well as spurious wake-ups.
  waiter->cv.wait(lock, [&] { return waiter->done; });
}

}  // namespace wf::platform::linux_os
