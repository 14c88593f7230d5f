// SPDX-License-Identifier: GPL-3.0-or-later
// The Wrenfold executable on Windows, its composition root: fills the platform services with the
// Win32 implementations and runs the entry. A GUI-subsystem program: no console window opens.
#include <windows.h>

#include <exception>
#include <memory>
#include <string>

#include "account/backend_launcher.h"
#include "correction/correction_command.h"
#include "platform/audio_device.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/user_folders.h"
#include "platform/win32/run_key_autostart.h"
#include "platform/win32/wave_audio.h"
#include "platform/win32/webview2_toolkit.h"
#include "platform/win32/win32_clipboard.h"
#include "platform/win32/win32_desktop.h"
#include "platform/win32/win32_keyboard.h"
#include "platform/win32/win32_tray.h"
#include "platform/win32/win32_window_focus.h"
#include "platform/win32/winhttp_client.h"
#include "platform/win32_os/win32_text.h"
#include "shell/main.h"
#include "shell/process_exit.h"

int main() {
  using namespace wf::platform;
  auto& s = services();
  // Sharp on scaled displays. The manifest asks for the same; the call is looked up at run time so
  // that Windows 10 releases before 1703, which lack it, still start.
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (auto set = reinterpret_cast<SetContext>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext"))))
    set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // Nothing here needs the desktop: a second start only says that the first one runs.
  s.desktop = std::make_shared<win32::Win32Desktop>();
  s.http = std::make_shared<win32::WinHttpClient>();
  s.autostart = std::make_shared<win32::RunKeyAutostart>();
  // The offline service: wrenfold-local-backend.exe beside wrenfold.exe, its data where it keeps them
  // when started by hand, in the local (not roaming) application data folder.
  s.processes = os_processes();
  wf::backend_launcher::set_placement(
      {executable_dir() / s.processes->program_file_name(wf::backend_launcher::PROGRAM),
       local_data_base() / "Wrenfold" / "backend"});
  wf::process_exit::end_process(wf::shell::main([&s] {
    try {
      // The toolkit first: the main thread becomes its GUI thread.
      s.toolkit = std::make_shared<win32::WebView2Toolkit>();
      s.tray = std::make_shared<win32::Win32Tray>();
      s.clipboard = std::make_shared<win32::Win32Clipboard>();
      auto keyboard = std::make_shared<win32::Win32Keyboard>();
      // Keys that Windows would drop (the window in front runs as administrator): the user is told.
      keyboard->set_blocked_input_notice([](const std::string& text) {
        wf::correction::_notify_safe(wf::correction::icon_ref().get(), text, "Wrenfold");
      });
      s.keyboard = keyboard;
      // The paste-back goes to the window of the capture, and only while its text is still selected.
      s.windows = std::make_shared<win32::Win32WindowFocus>();
      wf::voice::set_platform_audio_device(std::make_shared<win32::WaveAudioDevice>());
    } catch (const std::exception& e) {
      // Without a console the user sees only this box; the entry logs the error and ends.
      const std::string text = std::string("Wrenfold cannot start on this desktop: ") + e.what();
      MessageBoxW(nullptr, win32::widen(text).c_str(), L"Wrenfold", MB_OK | MB_ICONERROR);
      throw;
    }
  }));
}
