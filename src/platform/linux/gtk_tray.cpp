// SPDX-License-Identifier: GPL-3.0-or-later
// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3 but are the XEmbed tray that tray hosts
// without a StatusNotifier watcher still embed.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "platform/linux/gtk_tray.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/linux/gtk_thread.h"
#include "platform/linux/sni_item.h"
#include "support/log.h"

namespace wf::platform::linux_os {
namespace {

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const {
    if (p) g_object_unref(p);
  }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

PixbufPtr to_pixbuf(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  PixbufPtr p(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                        image.width * 4));
  g_bytes_unref(bytes);
  return p;
}

Image from_pixbuf(GdkPixbuf* source) {
  PixbufPtr rgba(gdk_pixbuf_get_has_alpha(source) ? GDK_PIXBUF(g_object_ref(source))
                                                  : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0));
  Image img;
  img.width = gdk_pixbuf_get_width(rgba.get());
  img.height = gdk_pixbuf_get_height(rgba.get());
  int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y)
    std::memcpy(&img.rgba[static_cast<std::size_t>(y) * img.width * 4],
                pixels + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(img.width) * 4);
  return img;
}

}  // namespace

// ------------------------------------------------------------------ the tray

GtkTray::GtkTray(const std::string& app_name) {
  if (!notify_is_initted()) notify_init(app_name.c_str());
}

std::shared_ptr<TrayIcon> GtkTray::create_icon(const std::string& name, const Image& image,
                                               const std::string& title, std::vector<MenuItem> menu) {
  return std::make_shared<GtkTrayIcon>(name, image, title, std::move(menu));
}

Image GtkTray::load_image(const std::filesystem::path& path) {
  GError* error = nullptr;
  PixbufPtr p(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (!p) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw ImageError(why);
  }
  return from_pixbuf(p.get());
}

Image GtkTray::placeholder_icon() {
  constexpr int kSize = 64;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // The disc inscribed in (8,8)-(56,56), #5B8CFF, no outline.
  cairo_set_source_rgb(cr, 0x5B / 255.0, 0x8C / 255.0, 0xFF / 255.0);
  cairo_arc(cr, 32, 32, 24, 0, 2 * G_PI);
  cairo_fill(cr);
  // "W" in white in cairo's default font and size, the top left of its ink at (22,22).
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, "W", &ext);
  cairo_move_to(cr, 22 - ext.x_bearing, 22 - ext.y_bearing);
  cairo_show_text(cr, "W");
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  Image img;
  img.width = img.height = kSize;
  img.rgba.resize(kSize * kSize * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      auto* out = &img.rgba[(y * kSize + x) * 4];
      out[0] = (px >> 16) & 0xff;
      out[1] = (px >> 8) & 0xff;
      out[2] = px & 0xff;
      out[3] = 0xff;
    }
  }
  cairo_surface_destroy(surface);
  return img;
}

// ------------------------------------------------------------------ the icon

struct GtkTrayIcon::State {
  std::string name, title;
  Image image;
  std::vector<MenuItem> menu;

  // GTK thread only. The icon is a StatusNotifierItem where a watcher runs, else an XEmbed one.
  GtkStatusIcon* icon = nullptr;
  GtkWidget* open_menu = nullptr;
  std::unique_ptr<StatusNotifierItem> sni;
  std::weak_ptr<State> self;
  guint watcher_watch = 0;    // follows the StatusNotifierWatcher's name on the session bus
  bool told_no_tray = false;  // the log said once that no tray can show the icon
  bool sni_refused = false;   // the watcher would not take the item: stay with XEmbed
  std::pair<int, int> menu_at;
  bool listening = false;  // GTK thread only, as the two below
  bool heard = false;
  unsigned heard_generation = 0;

  // Puts the image of the icon's state up, in whichever tray holds it.
  void show_state() {
    const Image shown = heard ? heard_image(image) : listening ? listening_image(image) : image;
    const bool own = !heard && !listening;
    if (icon) {
      if (PixbufPtr pixbuf = to_pixbuf(shown)) gtk_status_icon_set_from_pixbuf(icon, pixbuf.get());
      const std::string tip = listening ? title + " \u2014 listening" : title;
      gtk_status_icon_set_tooltip_text(icon, tip.c_str());
    }
    if (sni) sni->set_image(own ? nullptr : &shown);
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::size_t> actions;  // indexes into menu
  bool stopped = false;
  bool running = false;
  bool busy = false;  // an action is queued or runs
  std::vector<std::string> last_labels;
  std::vector<std::string> last_checked;

  // A choice made while an action still runs is dropped: one kept for later would run in a state
  // the user did not choose it in (a "Quit" after the sign-in window of "Sign out").
  void enqueue(std::size_t index) {
    {
      std::lock_guard lock(mutex);
      if (stopped || busy) return;
      busy = true;
      actions.push_back(index);
    }
    cv.notify_all();
  }

  bool is_busy() {
    std::lock_guard lock(mutex);
    return busy;
  }

  void drop_menu() {
    if (open_menu) {
      gtk_widget_destroy(open_menu);
      g_object_unref(open_menu);
      open_menu = nullptr;
    }
  }

  static void on_item(GtkMenuItem* item, gpointer self) {
    // A radio item that another one replaces is activated too; only the one that ends up checked
    // was chosen.
    if (GTK_IS_RADIO_MENU_ITEM(item) && !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))) return;
    auto index = static_cast<std::size_t>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "wf-index")));
    static_cast<State*>(self)->enqueue(index);
  }

  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    auto& s = *static_cast<State*>(self);
    GtkWidget* menu = s.build_menu();
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  }

  // Where the host asked for the menu (ContextMenu), in screen coordinates.
  static void place_menu(GtkMenu*, gint* x, gint* y, gboolean* push_in, gpointer self) {
    const auto& s = *static_cast<State*>(self);
    *x = s.menu_at.first;
    *y = s.menu_at.second;
    *push_in = TRUE;
  }

  // The menu as it is now, kept in open_menu until the next one. GTK thread.
  GtkWidget* build_menu() {
    State& s = *this;
    s.drop_menu();
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    std::vector<std::string> labels;
    std::vector<GtkWidget*> items;
    GSList* group = nullptr;
    bool after_radio = false;
    // While an action runs, the menu shows that nothing can be chosen.
    const bool busy = s.is_busy();
    for (std::size_t i = 0; i < s.menu.size(); ++i) {
      const MenuItem& m = s.menu[i];
      if (m.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        labels.push_back("-");
        after_radio = false;
        continue;
      }
      if (m.visible && !m.visible()) continue;
      std::string label = m.label ? m.label() : std::string();
      GtkWidget* w;
      if (m.radio) {
        if (!after_radio) {
          // A radio group always keeps one member active. Its first member is a hidden one that
          // stays active when none of the shown members is checked (a mode that is neither).
          GtkWidget* none = gtk_radio_menu_item_new(nullptr);
          gtk_widget_set_no_show_all(none, TRUE);
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), none);
          group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(none));
        }
        w = gtk_radio_menu_item_new_with_label(group, label.c_str());
        group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(w));
        after_radio = true;
      } else {
        after_radio = false;
        w = m.checked ? gtk_check_menu_item_new_with_label(label.c_str())
                      : gtk_menu_item_new_with_label(label.c_str());
      }
      gtk_widget_set_sensitive(w, m.enabled && !busy);
      g_object_set_data(G_OBJECT(w), "wf-index", GSIZE_TO_POINTER(i));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      labels.push_back(label);
      items.push_back(w);
    }
    // Check states first, signals after: setting a state activates the item.
    for (GtkWidget* w : items) {
      const MenuItem& m = s.menu[GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(w), "wf-index"))];
      if (GTK_IS_CHECK_MENU_ITEM(w))
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), m.checked && m.checked());
    }
    std::vector<std::string> checked;
    for (std::size_t k = 0; k < items.size(); ++k)
      if (GTK_IS_CHECK_MENU_ITEM(items[k]) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[k])))
        checked.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(items[k])));
    for (GtkWidget* w : items) g_signal_connect(w, "activate", G_CALLBACK(on_item), &s);
    {
      std::lock_guard lock(s.mutex);
      s.last_labels = labels;
      s.last_checked = std::move(checked);
    }
    gtk_widget_show_all(menu);
    s.open_menu = menu;
    return menu;
  }

  // The XEmbed icon. GTK thread.
  void show_status_icon() {
    if (icon) return;
    // XEmbed is an X11 protocol: under Wayland no tray host ever embeds the icon.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
      if (!told_no_tray) {
        told_no_tray = true;
        support::log::wrenfold(
            "No tray icon: this desktop runs no StatusNotifierItem host. The hotkeys work all the same; "
            "Wrenfold's icon shows once a tray that hosts such items runs (on GNOME, the AppIndicator "
            "extension).");
      }
      return;
    }
    // The icon's name reaches the tray host as its window class, fixed before the icon's window
    // exists. gtk_status_icon_set_name would instead take down and rebuild the window that the
    // tray host is embedding at that moment, which leaves GDK's update freezes unbalanced (a
    // Gdk-CRITICAL about gdk_window_thaw_toplevel_updates on most starts).
    gdk_set_program_class(name.c_str());
    PixbufPtr pixbuf = to_pixbuf(image);
    GtkStatusIcon* made = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf.get())
                                 : gtk_status_icon_new_from_icon_name("image-missing");
    gtk_status_icon_set_title(made, title.c_str());
    gtk_status_icon_set_tooltip_text(made, title.c_str());
    // A double click also sends two "activate" signals; the default item is run from the raw
    // double-click event instead, and a single left click does nothing.
    g_signal_connect(made, "popup-menu", G_CALLBACK(State::on_popup), this);
    g_signal_connect(made, "button-press-event", G_CALLBACK(State::on_button), this);
    gtk_status_icon_set_visible(made, TRUE);
    icon = made;
  }

  void drop_status_icon() {
    if (!icon) return;
    g_signal_handlers_disconnect_by_data(icon, this);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
    icon = nullptr;
  }

  // A watcher that appears later (a panel that starts after Wrenfold, as at login) gets the icon;
  // while none is there, the item waits on the bus and the XEmbed tray shows the icon.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto& s = *static_cast<State*>(data);
    if (s.is_stopped() || s.sni_refused) return;
    s.drop_menu();
    s.drop_status_icon();
    if (!s.sni) s.show_status_notifier();  // an item already exported registers again by itself
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto& s = *static_cast<State*>(data);
    if (s.is_stopped() || !s.sni) return;
    s.show_status_icon();
  }

  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  // The StatusNotifierItem, falling back to the XEmbed icon when the watcher will not have it.
  void show_status_notifier() {
    std::weak_ptr<State> weak = self;
    StatusNotifierItem::Hooks hooks;
    hooks.run_item = [weak](std::size_t index) {
      if (auto s = weak.lock()) s->enqueue(index);
    };
    hooks.menu_built = [weak](std::vector<std::string> labels) {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mutex);
        s->last_labels = std::move(labels);
      }
    };
    // A host that shows no exported menu asks for one at the pointer.
    hooks.context_menu = [weak](int x, int y) {
      auto s = weak.lock();
      if (!s) return;
      s->menu_at = {x, y};
      gtk_menu_popup(GTK_MENU(s->build_menu()), nullptr, nullptr, &State::place_menu, s.get(), 0,
                     gtk_get_current_event_time());
    };
    hooks.refused = [weak] {
      // Later, never inside the item's own callback.
      post_to_gtk_thread([weak] {
        auto s = weak.lock();
        if (!s || !s->sni) return;
        s->sni.reset();
        s->sni_refused = true;
        if (s->is_stopped()) return;
        support::log::wrenfold("The StatusNotifier tray refused the icon \u2014 using the XEmbed tray.");
        s->show_status_icon();
      });
    };
    sni = std::make_unique<StatusNotifierItem>(name, title, image, menu, std::move(hooks));
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto& s = *static_cast<State*>(self);
    if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
      for (std::size_t i = 0; i < s.menu.size(); ++i)
        if (s.menu[i].is_default && s.menu[i].action) {
          s.enqueue(i);
          break;
        }
    }
    return FALSE;
  }
};

GtkTrayIcon::GtkTrayIcon(std::string name, Image image, std::string title, std::vector<MenuItem> menu)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->image = std::move(image);
  state_->title = std::move(title);
  state_->menu = std::move(menu);
}

GtkTrayIcon::~GtkTrayIcon() {
  stop();
}

void GtkTrayIcon::run_detached() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running || state_->stopped) return;
    state_->running = true;
  }
  auto state = state_;
  run_on_gtk_thread([state] {
    state->self = state;
    if (StatusNotifierItem::watcher_present())
      state->show_status_notifier();
    else
      state->show_status_icon();
    state->watcher_watch =
        g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                         &State::on_watcher_appeared, &State::on_watcher_vanished, state.get(), nullptr);
  });
  // The actions' thread keeps the icon alive until it is stopped.
  std::thread([self = shared_from_this(), state] {
    while (true) {
      std::size_t index;
      {
        std::unique_lock lock(state->mutex);
        state->cv.wait(lock, [&] { return state->stopped || !state->actions.empty(); });
        if (state->actions.empty()) return;
        index = state->actions.front();
        state->actions.pop_front();
      }
      const MenuItem& item = state->menu[index];
      try {
        if (item.action) item.action(*self, item);
      } catch (const std::exception& e) {
        support::log::error_text(std::string("Tray menu action failed: ") + e.what() + "\n");
      } catch (...) {
        support::log::error_text("Tray menu action failed.\n");
      }
      std::lock_guard lock(state->mutex);
      state->busy = false;
    }
  }).detach();
}

void GtkTrayIcon::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->actions.clear();
  }
  state_->cv.notify_all();
  auto state = state_;
  run_on_gtk_thread([state] {
    if (state->watcher_watch) g_bus_unwatch_name(state->watcher_watch);
    state->watcher_watch = 0;
    state->drop_menu();
    state->sni.reset();
    state->drop_status_icon();
  });
}

void GtkTrayIcon::notify(const std::string& message, const std::string& title) {
  if (!notify_is_initted()) notify_init(state_->name.c_str());
  NotifyNotification* n = notify_notification_new(title.c_str(), message.c_str(), nullptr);
  if (PixbufPtr pixbuf = to_pixbuf(state_->image)) notify_notification_set_image_from_pixbuf(n, pixbuf.get());
  notify_notification_set_app_name(n, state_->name.c_str());
  GError* error = nullptr;
  if (!notify_notification_show(n, &error) && error) g_error_free(error);
  g_object_unref(n);
}

void GtkTrayIcon::set_listening(bool listening) {
  auto state = state_;
  run_on_gtk_thread([state, listening] {
    state->listening = listening;
    state->show_state();
  });
}

void GtkTrayIcon::show_heard() {
  auto state = state_;
  post_to_gtk_thread([state] {
    state->heard = true;
    const unsigned generation = ++state->heard_generation;
    state->show_state();
    // Back to the icon's own state after a moment, unless a later press showed it again.
    auto* back = std::make_unique<std::pair<std::weak_ptr<State>, unsigned>>(state, generation).release();
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, HEARD_MILLISECONDS,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<std::weak_ptr<State>, unsigned>*>(data);
          if (auto s = p->first.lock(); s && s->heard_generation == p->second) {
            s->heard = false;
            s->show_state();
          }
          return G_SOURCE_REMOVE;
        },
        back,
        [](gpointer data) {
          std::unique_ptr<std::pair<std::weak_ptr<State>, unsigned>>(
              static_cast<std::pair<std::weak_ptr<State>, unsigned>*>(data));
        });
  });
}

bool GtkTrayIcon::is_embedded() {
  bool embedded = false;
  auto state = state_;
  run_on_gtk_thread([&] { embedded = state->icon && gtk_status_icon_is_embedded(state->icon); });
  return embedded;
}

std::optional<IconGeometry> GtkTrayIcon::geometry() {
  std::optional<IconGeometry> g;
  auto state = state_;
  run_on_gtk_thread([&] {
    GdkRectangle area;
    if (state->icon && gtk_status_icon_get_geometry(state->icon, nullptr, &area, nullptr))
      g = IconGeometry{area.x, area.y, area.width, area.height};
  });
  return g;
}

bool GtkTrayIcon::uses_status_notifier() {
  bool sni = false;
  auto state = state_;
  run_on_gtk_thread([&] { sni = state->sni != nullptr; });
  return sni;
}

std::string GtkTrayIcon::status_notifier_name() {
  std::string name;
  auto state = state_;
  run_on_gtk_thread([&] {
    if (state->sni) name = state->sni->bus_name();
  });
  return name;
}

std::vector<std::string> GtkTrayIcon::last_menu_labels() {
  std::lock_guard lock(state_->mutex);
  return state_->last_labels;
}

std::vector<std::string> GtkTrayIcon::last_menu_checked() {
  std::lock_guard lock(state_->mutex);
  return state_->last_checked;
}

}  // namespace wf::platform::linux_os
