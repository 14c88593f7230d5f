#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/linux/gtk_thread.h"

namespace wf::platform::linux_os {

namespace {
constexpr std::chrono::seconds kReadBound{5};
// Clipboard managers fetch a new owner's text within a few milliseconds of the change; the paste
// keystroke comes 50 ms after the write. Fetches sooner than this do not count as served.
constexpr std::chrono::milliseconds kEarliestServe{25};
}  // namespace

struct GtkClipboardText::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t written = 0;  // generation of the last write
  std::uint64_t served = 0;   // generation whose text was last fetched by another client
  bool own_read = false;      // GTK thread only: a read of our own is in progress
};

namespace {

// One owned text, handed to GTK as the selection's user data.
struct Offer {
  std::shared_ptr<GtkClipboardText::State> state;
  std::string text;
  std::uint64_t generation;
  std::chrono::steady_clock::time_point written_at;
};

void offer_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer user) {
  auto* offer = static_cast<Offer*>(user);
  gtk_selection_data_set_text(data, offer->text.c_str(), static_cast<gint>(offer->text.size()));
  auto& st = *offer->state;
  if (st.own_read || std::chrono::steady_clock::now() - offer->written_at < kEarliestServe) return;
  {
    std::lock_guard lock(st.mutex);
    if (offer->generation > st.served) st.served = offer->generation;
  }
  st.cv.notify_all();
}

void offer_clear(GtkClipboard*, gpointer user) {
  std::unique_ptr<Offer>(static_cast<Offer*>(user));
}

struct ReadResult {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> text;
};

void on_text(GtkClipboard*, const gchar* text, gpointer user) {
  auto holder = std::unique_ptr<std::shared_ptr<ReadResult>>(static_cast<std::shared_ptr<ReadResult>*>(user));
  auto& r = **holder;
  {
    std::lock_guard lock(r.mutex);
    r.text = text ? std::string(text) : std::string();
  }
  r.cv.notify_all();
}

GtkClipboard* clipboard() {
  return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
}

}  // namespace

GtkClipboardText::GtkClipboardText() : state_(std::make_shared<State>()) {}
GtkClipboardText::~GtkClipboardText() = default;

std::string GtkClipboardText::read_text() {
  if (on_gtk_thread()) throw ClipboardError("The clipboard cannot be read on the GTK thread.");
  auto result = std::make_shared<ReadResult>();
  auto state = state_;
  run_on_gtk_thread([&] {
    if (!gdk_display_get_default()) throw ClipboardError("No display for the clipboard.");
    state->own_read = true;
    gtk_clipboard_request_text(clipboard(), on_text,
                               std::make_unique<std::shared_ptr<ReadResult>>(result).release());
    state->own_read = false;
  });
  std::unique_lock lock(result->mutex);
  if (!result->cv.wait_for(lock, kReadBound, [&] { return result->text.has_value(); }))
    throw ClipboardError("The clipboard's owner did not answer.");
  return *result->text;
}

void GtkClipboardText::write_text(const std::string& text) {
  std::uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    generation = ++state_->written;
  }
  auto offer = std::make_unique<Offer>(Offer{state_, text, generation, std::chrono::steady_clock::now()});
  run_on_gtk_thread([&] {
    if (!gdk_display_get_default()) throw ClipboardError("No display for the clipboard.");
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    Offer* raw = offer.release();
    gboolean ok = gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(count), offer_get,
                                              offer_clear, raw);
    gtk_target_table_free(targets, count);
    if (!ok) {
      offer_clear(nullptr, raw);
      throw ClipboardError("Could not take the clipboard.");
    }
  });
}

bool GtkClipboardText::wait_until_served(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, bound,
                             [&] { return state_->served >= state_->written && state_->written > 0; });
}

}  // namespace wf::platform::linux_os
