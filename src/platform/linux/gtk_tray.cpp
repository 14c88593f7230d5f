// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3 but are the XEmbed tray that tray hosts
// without a StatusNotifier watcher still embed.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "platform/linux/gtk_tray.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/linux/gtk_thread.h"
#include "platform/log.h"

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

  // GTK thread only.
  GtkStatusIcon* icon = nullptr;
  GtkWidget* open_menu = nullptr;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::size_t> actions;  // indexes into menu
  bool stopped = false;
  bool running = false;
  std::vector<std::string> last_labels;

  void enqueue(std::size_t index) {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      actions.push_back(index);
    }
    cv.notify_all();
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
    s.drop_menu();
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    std::vector<std::string> labels;
    std::vector<GtkWidget*> items;
    GSList* group = nullptr;
    bool after_radio = false;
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
        if (!after_radio) group = nullptr;
        w = gtk_radio_menu_item_new_with_label(group, label.c_str());
        group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(w));
        after_radio = true;
      } else {
        after_radio = false;
        w = m.checked ? gtk_check_menu_item_new_with_label(label.c_str())
                      : gtk_menu_item_new_with_label(label.c_str());
      }
      gtk_widget_set_sensitive(w, m.enabled);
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
    for (GtkWidget* w : items) g_signal_connect(w, "activate", G_CALLBACK(on_item), &s);
    {
      std::lock_guard lock(s.mutex);
      s.last_labels = labels;
    }
    gtk_widget_show_all(menu);
    s.open_menu = menu;
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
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
    PixbufPtr pixbuf = to_pixbuf(state->image);
    GtkStatusIcon* icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf.get())
                                 : gtk_status_icon_new_from_icon_name("image-missing");
    gtk_status_icon_set_name(icon, state->name.c_str());
    gtk_status_icon_set_title(icon, state->title.c_str());
    gtk_status_icon_set_tooltip_text(icon, state->title.c_str());
    // A double click also sends two "activate" signals; the default item is run from the raw
    // double-click event instead, and a single left click does nothing.
    g_signal_connect(icon, "popup-menu", G_CALLBACK(State::on_popup), state.get());
    g_signal_connect(icon, "button-press-event", G_CALLBACK(State::on_button), state.get());
    gtk_status_icon_set_visible(icon, TRUE);
    state->icon = icon;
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
        log::error_text(std::string("Tray menu action failed: ") + e.what() + "\n");
      } catch (...) {
        log::error_text("Tray menu action failed.\n");
      }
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
    state->drop_menu();
    if (state->icon) {
      g_signal_handlers_disconnect_by_data(state->icon, state.get());
      gtk_status_icon_set_visible(state->icon, FALSE);
      g_object_unref(state->icon);
      state->icon = nullptr;
    }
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
    if (!state->icon) return;
    if (PixbufPtr pixbuf = to_pixbuf(listening ? listening_image(state->image) : state->image))
      gtk_status_icon_set_from_pixbuf(state->icon, pixbuf.get());
    const std::string tip = listening ? state->title + " \u2014 listening" : state->title;
    gtk_status_icon_set_tooltip_text(state->icon, tip.c_str());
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

std::vector<std::string> GtkTrayIcon::last_menu_labels() {
  std::lock_guard lock(state_->mutex);
  return state_->last_labels;
}

}  // namespace wf::platform::linux_os
