// SPDX-License-Identifier: GPL-3.0-or-later
// The Wrenfold executable on Linux, its composition root: fills the platform services with the
// Linux implementations and runs the entry.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "account/backend_launcher.h"
#include "platform/audio_device.h"
#include "platform/linux/card_app_side.h"
#include "platform/linux/curl_http.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/gtk_tray.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/portaudio_device.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_window_focus.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/user_folders.h"
#include "shell/main.h"
#include "shell/process_exit.h"

int main() {
  using namespace wf::platform;
  auto& s = services();
  // GDK would open GLX at start only to choose visuals, which loads the whole software GL stack
  // (some 15 MB) into a process that draws no GL of its own; the web views render in their own
  // processes.
  setenv("GDK_GL", "disable", 0);
  // Nothing here needs the display: a second start only says that the first one runs.
  s.desktop = std::make_shared<linux_os::LinuxDesktop>();
  s.http = std::make_shared<linux_os::CurlHttpClient>();
  s.autostart = std::make_shared<linux_os::XdgAutostart>();
  // The offline service: the program installed or built beside this one, its data where it keeps
  // them when started by hand or by its user unit, so that all three share the accounts.
  s.processes = os_processes();
  wf::backend_launcher::set_placement(
      {executable_dir() / wf::backend_launcher::PROGRAM, local_data_base() / wf::backend_launcher::PROGRAM});
  wf::process_exit::end_process(wf::shell::main([&s] {
    // GTK first: the keyboard facility's X error handler goes on top of GDK's. The web engine
    // stays out of this process: card windows open in a process of their own, started on demand.
    auto toolkit = std::make_shared<linux_os::CardProcessToolkit>(linux_os::card_process_program());
    toolkit->set_tell_user([desktop = s.desktop](const std::string& message) {
      desktop->show_info_message(message, "Wrenfold");
    });
    s.toolkit = toolkit;
    s.tray = std::make_shared<linux_os::GtkTray>("Wrenfold");
    s.clipboard = std::make_shared<linux_os::GtkClipboardText>();
    s.keyboard = std::make_shared<linux_os::X11Keyboard>();
    s.windows = std::make_shared<linux_os::X11WindowFocus>();
    wf::voice::set_platform_audio_device(linux_os::portaudio_device());
  }));
}
