// SPDX-License-Identifier: GPL-3.0-or-later
// The Wrenfold executable on Linux, its composition root: fills the platform services with the
// Linux implementations and runs the entry.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "account/backend_launcher.h"
#include "platform/audio_device.h"
#include "platform/linux/card_app_side.h"
#include "platform/linux/curl_http.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/gtk_tray.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/portaudio_device.h"
#include "platform/linux/wayland/command_socket.h"
#include "platform/linux/wayland/session.h"
#include "platform/linux/wayland/wayland_keyboard.h"
#include "platform/linux/wayland/wayland_services.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_window_focus.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/user_folders.h"
#include "shell/main.h"
#include "shell/process_exit.h"
#include "storage/app_state.h"
#include "storage/paths.h"
#include "support/log.h"

namespace {

namespace fs = std::filesystem;
namespace wl = wf::platform::linux_os::wayland;

// The socket on which the running instance takes `--run` commands, beside its single-instance lock.
fs::path command_socket() {
  return wl::command_socket_path(wf::paths::SINGLE_INSTANCE_NAME,
                                 wf::platform::user_data_base() / "Wrenfold");
}

// `wrenfold --run correction|voice`: hands the command to the running Wrenfold, as its hotkey would.
int run_command(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[2] : "";
  if (command != wl::CORRECTION_COMMAND && command != wl::VOICE_COMMAND) {
    std::cerr << "Usage: wrenfold --run correction|voice\n";
    return 2;
  }
  const auto outcome = wl::send_command(command_socket(), command);
  if (!outcome.message.empty()) std::cerr << outcome.message << "\n";
  return outcome.status;
}

// The program compositor bindings run: this very executable.
fs::path this_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? wf::platform::executable_dir() / "wrenfold" : p;
}

// The keyboard, clipboard and window identity of a Wayland session, from what its desktop offers.
void use_wayland(wf::platform::Services& s) {
  const auto desktop = wl::session_desktop();
  auto pieces = wl::wayland_pieces(desktop, this_program(), wf::paths::get_app_data_dir());
  auto keyboard = std::make_shared<wl::WaylandKeyboard>(
      pieces.keys, pieces.hotkeys, [](const std::string& combination) -> std::optional<std::string> {
        auto store = wf::app_state::store();
        if (combination == store->hotkey_check()) return std::string(wl::CORRECTION_COMMAND);
        if (combination == store->hotkey_voice()) return std::string(wl::VOICE_COMMAND);
        return std::nullopt;
      });
  s.keyboard = keyboard;
  s.clipboard = pieces.clipboard;
  s.windows = pieces.windows;
  wf::support::log::wrenfold("Desktop: " + wl::desktop_name(desktop) + " on Wayland");
  std::string note;
  for (const auto& n : pieces.notes) {
    wf::support::log::wrenfold(n);
    note += (note.empty() ? "" : " ") + n;
  }
  if (!note.empty()) wf::app_state::store()->set_desktop_note(note);
  for (const auto& m : pieces.missing)
    wf::support::log::wrenfold("Not offered on " + wl::desktop_name(desktop) + ": " + m);
  try {
    wl::listen_for_commands(
        command_socket(), [keyboard](const std::string& command) { return keyboard->run_command(command); });
  } catch (const wl::CommandSocketError& e) {
    wf::support::log::wrenfold(std::string("\"wrenfold --run\" cannot reach this Wrenfold: ") + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wf::platform;
  if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) return run_command(argc, argv);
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
    // The session says which layer: a Wayland session sets DISPLAY too, for XWayland, whose keys
    // and clipboard reach only XWayland's windows.
    if (wl::session_layer() == wl::Layer::wayland) {
      use_wayland(s);
    } else {
      s.clipboard = std::make_shared<linux_os::GtkClipboardText>();
      s.keyboard = std::make_shared<linux_os::X11Keyboard>();
      s.windows = std::make_shared<linux_os::X11WindowFocus>();
    }
    wf::voice::set_platform_audio_device(linux_os::portaudio_device());
  }));
}
