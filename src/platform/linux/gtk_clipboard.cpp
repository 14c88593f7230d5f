#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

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

// ---------------------------------------------------------------- content in every format

namespace {

constexpr std::size_t kContentLimit = 32u << 20;
constexpr std::chrono::seconds kContentBound{3};

struct Format {
  std::string target;  // atom name
  std::string type;    // atom name of the data's type
  int format = 8;
  std::string bytes;
};

struct SavedContent : ClipboardContent {
  std::vector<Format> formats;
};

// Targets that name requests to the owner, not data.
bool is_meta_target(const std::string& t) {
  return t == "TARGETS" || t == "MULTIPLE" || t == "TIMESTAMP" || t == "SAVE_TARGETS" || t == "DELETE" ||
         t == "INSERT_SELECTION" || t == "INSERT_PROPERTY";
}

struct Fetch {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> targets;
  bool have_targets = false;
  std::size_t pending = 0;
  std::size_t total = 0;
  std::vector<Format> formats;
};

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  auto holder = std::unique_ptr<std::shared_ptr<Fetch>>(static_cast<std::shared_ptr<Fetch>*>(user));
  auto& f = **holder;
  std::lock_guard lock(f.mutex);
  const gint length = data ? gtk_selection_data_get_length(data) : -1;
  if (length >= 0 && f.total + static_cast<std::size_t>(length) <= kContentLimit) {
    Format fmt;
    gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
    gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(data));
    fmt.target = target ? target : "";
    fmt.type = type ? type : "";
    g_free(target);
    g_free(type);
    fmt.format = gtk_selection_data_get_format(data);
    fmt.bytes.assign(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                     static_cast<std::size_t>(length));
    f.total += fmt.bytes.size();
    f.formats.push_back(std::move(fmt));
  }
  --f.pending;
  f.cv.notify_all();
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer user) {
  auto holder = std::unique_ptr<std::shared_ptr<Fetch>>(static_cast<std::shared_ptr<Fetch>*>(user));
  auto& f = **holder;
  std::lock_guard lock(f.mutex);
  for (gint i = 0; atoms && i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    if (name && !is_meta_target(name)) f.targets.push_back(name);
    g_free(name);
  }
  f.have_targets = true;
  f.cv.notify_all();
}

void content_get(GtkClipboard*, GtkSelectionData* data, guint index, gpointer user) {
  const auto& saved = *static_cast<std::shared_ptr<const SavedContent>*>(user);
  if (index >= saved->formats.size()) return;
  const Format& f = saved->formats[index];
  gtk_selection_data_set(data, gdk_atom_intern(f.type.c_str(), FALSE), f.format,
                         reinterpret_cast<const guchar*>(f.bytes.data()), static_cast<gint>(f.bytes.size()));
}

void content_clear(GtkClipboard*, gpointer user) {
  std::unique_ptr<std::shared_ptr<const SavedContent>>(
      static_cast<std::shared_ptr<const SavedContent>*>(user));
}

}  // namespace

std::shared_ptr<const ClipboardContent> GtkClipboardText::save_content() {
  if (on_gtk_thread()) return nullptr;
  try {
    auto fetch = std::make_shared<Fetch>();
    const auto deadline = std::chrono::steady_clock::now() + kContentBound;
    auto state = state_;
    run_on_gtk_thread([&] {
      if (!gdk_display_get_default()) return;
      state->own_read = true;
      gtk_clipboard_request_targets(clipboard(), on_targets,
                                    std::make_unique<std::shared_ptr<Fetch>>(fetch).release());
      state->own_read = false;
    });
    std::vector<std::string> targets;
    {
      std::unique_lock lock(fetch->mutex);
      if (!fetch->cv.wait_until(lock, deadline, [&] { return fetch->have_targets; })) return nullptr;
      targets = fetch->targets;
      fetch->pending = targets.size();
    }
    if (targets.empty()) return nullptr;
    run_on_gtk_thread([&] {
      state->own_read = true;
      for (const auto& t : targets)
        gtk_clipboard_request_contents(clipboard(), gdk_atom_intern(t.c_str(), FALSE), on_contents,
                                       std::make_unique<std::shared_ptr<Fetch>>(fetch).release());
      state->own_read = false;
    });
    std::unique_lock lock(fetch->mutex);
    if (!fetch->cv.wait_until(lock, deadline, [&] { return fetch->pending == 0; })) return nullptr;
    if (fetch->formats.empty()) return nullptr;
    auto saved = std::make_shared<SavedContent>();
    saved->formats = std::move(fetch->formats);
    return saved;
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool GtkClipboardText::restore_content(const ClipboardContent& content) {
  const auto* saved = dynamic_cast<const SavedContent*>(&content);
  if (!saved || saved->formats.empty()) return false;
  // The get callback outlives this call: it holds a copy of its own.
  auto copy = std::make_shared<const SavedContent>(*saved);
  {
    std::lock_guard lock(state_->mutex);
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
