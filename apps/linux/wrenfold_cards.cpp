// SPDX-License-Identifier: GPL-3.0-or-later
// The card-window process of Wrenfold on Linux: started by the app when a card window is needed,
// it holds the web engine (GTK 3 and WebKit2GTK) and the card windows, and ends when the app tells
// it to or goes away. It is not meant to be started by hand.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/card_app_side.h"
#include "platform/linux/card_channel.h"
#include "platform/linux/card_process_side.h"
#include "platform/linux/card_protocol.h"
#include "platform/linux/gtk_toolkit.h"
#include "platform/linux/wayland/session.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "shell/process_exit.h"
#include "support/log.h"

int main(int argc, char** argv) {
  using namespace wf::platform;
  if (argc != 2 || std::string(argv[1]) != linux_os::CARD_PROCESS_ARGUMENT) {
    std::fputs("wrenfold-cards holds Wrenfold's card windows; Wrenfold starts it when it needs one.\n",
               stderr);
    return 2;
  }
  setenv("GDK_GL", "disable", 0);  // no GL of its own: the pages render in the web process
  // Under Wayland a card window keeps its place above the others only as a layer-shell surface. A
  // compositor without that protocol (GNOME's) gets the cards through XWayland, where they place
  // themselves and stay on top as on X11.
  namespace wl = linux_os::wayland;
  const char* x_display = std::getenv("DISPLAY");
  if (wl::session_layer() == wl::Layer::wayland && x_display && *x_display && !std::getenv("GDK_BACKEND") &&
      !wl::compositor_offers("zwlr_layer_shell_v1"))
    setenv("GDK_BACKEND", "x11", 1);
  linux_os::CardChannel channel(linux_os::CARD_PROCESS_FD);
  std::shared_ptr<linux_os::GtkToolkit> toolkit;
  try {
    toolkit = std::make_shared<linux_os::GtkToolkit>();
  } catch (const std::exception& e) {
    wf::support::log::error_text(std::string("Wrenfold's card windows cannot start on this desktop: ") +
                                 e.what() + "\n");
    return 1;
  }
  toolkit->set_shown_observer([&channel](const std::string& title) {
    channel.send({{"event", linux_os::card_protocol::SHOWN}, {"title", title}});
  });
  // The app's first request comes with the start. When it readies a card, the web process is started
  // before anything else here is set up, as it takes the longest.
  std::optional<nlohmann::json> first = channel.receive();
  if (!first) wf::process_exit::end_process(0);  // the app has gone already
  if (first->value("op", "") == linux_os::card_protocol::PREPARE && !first->contains("id")) {
    toolkit->prepare(first->value("page", ""));
    first.reset();
  }
  // The GTK loop needs a window to run: one without a page, never shown.
  WindowSpec keepalive;
  keepalive.title = "keepalive";
  keepalive.width = keepalive.height = 1;
  toolkit->create_window(keepalive, {});
  toolkit->run([toolkit, &channel, first = std::move(first)]() mutable {
    linux_os::serve_card_windows(*toolkit, channel, std::move(first));
    wf::process_exit::end_process(0);
  });
  return 0;
}
