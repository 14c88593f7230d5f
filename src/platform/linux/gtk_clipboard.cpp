// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // Changes of the clipboard's owner seen through the X server (XFixes), ours included; counted
  // once watching (GTK thread only) has begun and when the display can tell.
  std::atomic<std::uint64_t> changes{0};
  std::atomic<bool> counting{false};
  bool watching = false;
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
  // The text has been handed over in any case; these checks only decide whether the fetch counts.
  // One 10 ms after the write does not, one at 50 ms does, and one during our own read does not.
  if (st.own_read || std::chrono::steady_clock::now() - offer->written_at < kEarliestServe) return;
  {
    std::lock_guard lock(st.mutex);
    // A late fetch of an older offer must not lower the number.
    if (offer->generation > st.served) st.served = offer->generation;
  }
  st.cv.notify_all();
}

// GTK calls this when the offer loses the clipboard, to a new owner or to our next write; the
// temporary unique_ptr frees it.
void offer_clear(GtkClipboard*, gpointer user) {
  std::unique_ptr<Offer>(static_cast<Offer*>(user));
}

struct ReadResult {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> text;
};

void on_text(GtkClipboard*, const gchar* text, gpointer user) {
  // The request travelled with its own heap-held shared_ptr; taking it over here frees it when the
  // callback returns.
  auto holder = std::unique_ptr<std::shared_ptr<ReadResult>>(static_cast<std::shared_ptr<ReadResult>*>(user));
  auto& r = **holder;
  {
    std::lock_guard lock(r.mutex);
    // A clipboard without text gives an empty string, so that the waiter can tell it from no
    // answer yet.
    r.text = text ? std::string(text) : std::string();
  }
  r.cv.notify_all();
}

GtkClipboard* clipboard() {
  return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
}

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer user) {
  ++static_cast<std::shared_ptr<GtkClipboardText::State>*>(user)->get()->changes;
}

void forget_state(gpointer user, GClosure*) {
  std::unique_ptr<std::shared_ptr<GtkClipboardText::State>>(
      static_cast<std::shared_ptr<GtkClipboardText::State>*>(user));
}

// On the GTK thread: from now on every change of the clipboard's owner is counted.
void watch_owner_changes(const std::shared_ptr<GtkClipboardText::State>& state) {
  GdkDisplay* display = gdk_display_get_default();
  if (state->watching || !display) return;
  state->watching = true;
  if (!gdk_display_supports_selection_notification(display) ||
      !gdk_display_request_selection_notification(display, GDK_SELECTION_CLIPBOARD))
    return;
  g_signal_connect_data(clipboard(), "owner-change", G_CALLBACK(on_owner_change),
                        std::make_unique<std::shared_ptr<GtkClipboardText::State>>(state).release(),
                        forget_state, GConnectFlags(0));
  state->counting = true;
}

// The UTF8_STRING target as its bytes: GTK's own text reading cuts it at the first NUL character
// (it reads a text property list), which would lose the rest of the selection. Owners that offer
// no valid UTF8_STRING are read through GTK's conversions of their other text targets.
bool valid_utf8(const char* bytes, std::size_t length) {
  // GLib's check refuses any NUL byte, which UTF-8 itself allows: each run between them is checked.
  std::size_t at = 0;
  while (at < length) {
    const void* nul = std::memchr(bytes + at, '\0', length - at);
    const std::size_t end = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : length;
    if (end > at && !g_utf8_validate(bytes + at, static_cast<gssize>(end - at), nullptr)) return false;
    at = end + 1;
  }
  return true;
}

void on_utf8_contents(GtkClipboard* board, GtkSelectionData* data, gpointer user) {
  const gint length = data ? gtk_selection_data_get_length(data) : -1;
  const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
  const bool utf8 = length >= 0 &&
                    gtk_selection_data_get_data_type(data) == gdk_atom_intern_static_string("UTF8_STRING") &&
                    (length == 0 || bytes != nullptr) &&
                    valid_utf8(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  if (!utf8) {
    gtk_clipboard_request_text(board, on_text, user);
    return;
  }
  auto holder = std::unique_ptr<std::shared_ptr<ReadResult>>(static_cast<std::shared_ptr<ReadResult>*>(user));
  auto& r = **holder;
  {
    std::lock_guard lock(r.mutex);
    r.text = std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  r.cv.notify_all();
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
    watch_owner_changes(state);
    state->own_read = true;
    gtk_clipboard_request_contents(clipboard(), gdk_atom_intern_static_string("UTF8_STRING"),
                                   on_utf8_contents,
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
    watch_owner_changes(state_);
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
  // Compares with the newest write: after write 3, a fetch of text 2 is not enough. With nothing
  // written yet it waits out the bound and gives false.
  return state_->cv.wait_for(lock, bound,
                             [&] { return state_->served >= state_->written && state_->written > 0; });
}

// ---------------------------------------------------------------- content in every format

namespace {

// What is kept of one clipboard, its formats' bytes counted once where several formats share them
// (image/bmp, image/x-bmp and image/x-MS-bmp are the same bitmap). A screenshot of a 4K screen is up
// to ~33 MB as PNG and ~100 MB in the raw formats an image owner offers beside it (BMP, TIFF, ICO);
// the bound leaves room for a larger screen or one raw format more. The memory is held only while a
// command runs.
constexpr std::size_t kContentLimit = 256u << 20;
// Each answer of the owner, its list of formats included: long enough for an owner that is slow to
// render (a busy application drawing an image on request) and for ~100 MB through the X server's
// incremental transfer; ...
constexpr std::chrono::seconds kAnswerBound{10};
// ... and all the answers together.
constexpr std::chrono::seconds kContentBound{40};

struct Format {
  std::string target;  // atom name
  std::string type;    // atom name of the data's type
  int format = 8;
  std::shared_ptr<const std::string> bytes;
};

struct SavedContent : ClipboardContent {
  std::vector<Format> formats;
};

// Targets that name requests to the owner, not data.
bool is_meta_target(const std::string& t) {
  return t == "TARGETS" || t == "MULTIPLE" || t == "TIMESTAMP" || t == "SAVE_TARGETS" || t == "DELETE" ||
         t == "INSERT_SELECTION" || t == "INSERT_PROPERTY";
}

// One save: the targets are fetched one after the other from the GTK thread, each answer asking for
// the next, so that the fetch stops as soon as the bound is passed.
struct Fetch {
  std::mutex mutex;
  std::condition_variable cv;
  std::shared_ptr<GtkClipboardText::State> state;
  std::vector<std::string> targets;
  bool have_targets = false;
  std::size_t next = 0;  // the target asked for now
  std::size_t answered = 0;
  std::size_t total = 0;  // distinct bytes kept
  bool over = false;      // more than kContentLimit
  bool abandoned = false;
  std::vector<Format> formats;
};

void request_next(const std::shared_ptr<Fetch>& fetch);

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  auto holder = std::unique_ptr<std::shared_ptr<Fetch>>(static_cast<std::shared_ptr<Fetch>*>(user));
  auto fetch = *holder;
  auto& f = *fetch;
  {
    std::lock_guard lock(f.mutex);
    if (f.abandoned) return;
    const gint length = data ? gtk_selection_data_get_length(data) : -1;
    // A target the owner refuses (-1) is one it cannot give anyway.
    if (length >= 0) {
      Format fmt;
      gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
      gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(data));
      fmt.target = target ? target : "";
      fmt.type = type ? type : "";
      g_free(target);
      g_free(type);
      fmt.format = gtk_selection_data_get_format(data);
      const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
      const auto size = static_cast<std::size_t>(length);
      for (const auto& kept : f.formats)
        if (kept.bytes->size() == size && (size == 0 || std::memcmp(kept.bytes->data(), bytes, size) == 0)) {
          fmt.bytes = kept.bytes;
          break;
        }
      if (!fmt.bytes) {
        f.total += size;
        fmt.bytes = std::make_shared<const std::string>(bytes ? std::string(bytes, size) : std::string());
      }
      f.formats.push_back(std::move(fmt));
      if (f.total > kContentLimit) f.over = true;
    }
    ++f.answered;
    ++f.next;
  }
  f.cv.notify_all();
  request_next(fetch);
}

void request_next(const std::shared_ptr<Fetch>& fetch) {
  std::string target;
  {
    std::lock_guard lock(fetch->mutex);
    if (fetch->abandoned || fetch->over || fetch->next >= fetch->targets.size()) return;
    target = fetch->targets[fetch->next];
  }
  fetch->state->own_read = true;
  gtk_clipboard_request_contents(clipboard(), gdk_atom_intern(target.c_str(), FALSE), on_contents,
                                 std::make_unique<std::shared_ptr<Fetch>>(fetch).release());
  fetch->state->own_read = false;
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer user) {
  auto holder = std::unique_ptr<std::shared_ptr<Fetch>>(static_cast<std::shared_ptr<Fetch>*>(user));
  auto fetch = *holder;
  {
    std::lock_guard lock(fetch->mutex);
    if (fetch->abandoned) return;
    for (gint i = 0; atoms && i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      if (name && !is_meta_target(name)) fetch->targets.push_back(name);
      g_free(name);
    }
    fetch->have_targets = true;
  }
  fetch->cv.notify_all();
  request_next(fetch);
}

void content_get(GtkClipboard*, GtkSelectionData* data, guint index, gpointer user) {
  const auto& saved = *static_cast<std::shared_ptr<const SavedContent>*>(user);
  if (index >= saved->formats.size()) return;
  const Format& f = saved->formats[index];
  gtk_selection_data_set(data, gdk_atom_intern(f.type.c_str(), FALSE), f.format,
                         reinterpret_cast<const guchar*>(f.bytes->data()),
                         static_cast<gint>(f.bytes->size()));
}

void content_clear(GtkClipboard*, gpointer user) {
  std::unique_ptr<std::shared_ptr<const SavedContent>>(
      static_cast<std::shared_ptr<const SavedContent>*>(user));
}

std::string megabytes(std::size_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

}  // namespace

std::shared_ptr<const ClipboardContent> GtkClipboardText::save_content() {
  if (on_gtk_thread()) return nullptr;
  auto fetch = std::make_shared<Fetch>();
  fetch->state = state_;
  const auto abandon = [&] {
    std::lock_guard lock(fetch->mutex);
    fetch->abandoned = true;
  };
  const auto unanswered = [&] {
    abandon();
    return ClipboardNotKept(
        "The program that holds the clipboard did not hand over what you copied, so Wrenfold left the "
        "clipboard as it was and changed nothing. Try again, or copy something else first.");
  };
  try {
    bool display = true;
    run_on_gtk_thread([&] {
      watch_owner_changes(state_);
      if (!gdk_display_get_default()) {
        display = false;
        return;
      }
      state_->own_read = true;
      gtk_clipboard_request_targets(clipboard(), on_targets,
                                    std::make_unique<std::shared_ptr<Fetch>>(fetch).release());
      state_->own_read = false;
    });
    if (!display) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + kContentBound;
  std::unique_lock lock(fetch->mutex);
  if (!fetch->cv.wait_for(lock, kAnswerBound, [&] { return fetch->have_targets; })) {
    lock.unlock();
    throw unanswered();
  }
  // Each answer gets its own time, within the time of all.
  for (std::size_t seen = fetch->answered;;) {
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + kAnswerBound);
    const bool done = fetch->cv.wait_until(lock, until, [&] {
      return fetch->over || fetch->answered == fetch->targets.size() || fetch->answered != seen;
    });
    if (!done) {
      lock.unlock();
      throw unanswered();
    }
    if (fetch->over) {
      fetch->abandoned = true;
      throw ClipboardNotKept("The clipboard holds more than Wrenfold can keep (over " +
                             megabytes(kContentLimit) +
                             "), so Wrenfold left it as it was and changed nothing. Copy something smaller "
                             "first, then try again.");
    }
    if (fetch->answered == fetch->targets.size()) break;
    seen = fetch->answered;
  }
  if (fetch->formats.empty()) return nullptr;
  auto saved = std::make_shared<SavedContent>();
  saved->formats = std::move(fetch->formats);
  return saved;
}

std::optional<std::uint64_t> GtkClipboardText::change_count() {
  if (!state_->counting) return std::nullopt;
  return state_->changes.load();
}

bool GtkClipboardText::restore_content(const ClipboardContent& content) {
  const auto* saved = dynamic_cast<const SavedContent*>(&content);
  if (!saved || saved->formats.empty()) return false;
  // The get callback outlives this call: it holds a copy of its own (the bytes are shared).
  auto copy = std::make_shared<const SavedContent>(*saved);
  {
    std::lock_guard lock(state_->mutex);
    // The restored content takes a generation of its own, so a late fetch of the earlier text no
    // longer reaches the newest number.
    ++state_->written;
  }
  bool ok = false;
  run_on_gtk_thread([&] {
    if (!gdk_display_get_default()) return;
    std::vector<GtkTargetEntry> entries(copy->formats.size());
    for (std::size_t i = 0; i < copy->formats.size(); ++i)
      entries[i] =
          GtkTargetEntry{const_cast<gchar*>(copy->formats[i].target.c_str()), 0, static_cast<guint>(i)};
    auto* user = std::make_unique<std::shared_ptr<const SavedContent>>(copy).release();
    ok = gtk_clipboard_set_with_data(clipboard(), entries.data(), static_cast<guint>(entries.size()),
                                     content_get, content_clear, user);
    if (!ok) content_clear(nullptr, user);
  });
  return ok;
}

}  // namespace wf::platform::linux_os
