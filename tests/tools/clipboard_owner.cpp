// SPDX-License-Identifier: GPL-3.0-or-later
// A clipboard owner for the desktop tests: it takes the X11 CLIPBOARD selection and offers each
// file under its own target, as a file manager or an image viewer offers several formats of one
// copy at once, and can answer each request late, like a busy application. It ends when another
// client takes the selection, or after a minute.
//
//   wf-clipboard-owner [--delay-ms N] TARGET=FILE...
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Offer {
  std::string target;
  std::string bytes;
};

std::vector<Offer> g_offers;
unsigned g_delay_ms = 0;

void get(GtkClipboard*, GtkSelectionData* data, guint index, gpointer) {
  if (index >= g_offers.size()) return;
  if (g_delay_ms) g_usleep(static_cast<gulong>(g_delay_ms) * 1000);
  const Offer& o = g_offers[index];
  gtk_selection_data_set(data, gdk_atom_intern(o.target.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(o.bytes.data()), static_cast<gint>(o.bytes.size()));
}

void clear(GtkClipboard*, gpointer) {
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--delay-ms" && i + 1 < argc) {
      g_delay_ms = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: wf-clipboard-owner [--delay-ms N] TARGET=FILE...\n");
      return 2;
    }
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "wf-clipboard-owner: cannot read %s\n", arg.substr(eq + 1).c_str());
      return 2;
    }
    g_offers.push_back({arg.substr(0, eq), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  std::vector<GtkTargetEntry> entries;
  for (std::size_t i = 0; i < g_offers.size(); ++i)
    entries.push_back({const_cast<gchar*>(g_offers[i].target.c_str()), 0, static_cast<guint>(i)});
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(board, entries.data(), static_cast<guint>(entries.size()), get, clear,
                                   nullptr)) {
    std::fprintf(stderr, "wf-clipboard-owner: cannot take the clipboard\n");
    return 1;
  }
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
