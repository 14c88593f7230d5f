// SPDX-License-Identifier: GPL-3.0-or-later
// The system tray on Windows: Shell_NotifyIconW from a hidden window on a thread of the icon's own,
// a popup menu built anew each time it opens (TrackPopupMenu) with radio and check marks and the
// default item in bold, the default item run on a click (NOTIFYICON_VERSION_4), notifications as balloons
// (toasts on Windows 10 and later), and the icon put back when Explorer restarts (TaskbarCreated). Images are
// read with LoadImageW and the placeholder is drawn with GDI.
//
// Threads: the window thread only shows the icon and the menu; the chosen actions run one at a
// time, in order, on a second thread of the icon's, so an action that waits (for a sign-in window)
// never freezes the icon.
#pragma once
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace wf::platform::win32 {

class Win32Tray : public Tray {
 public:
  std::shared_ptr<TrayIcon> create_icon(const std::string& name, const Image& image, const std::string& title,
                                        std::vector<MenuItem> menu) override;
  // Reads an .ico (or .bmp) file at 32x32 pixels. Throws ImageError.
  Image load_image(const std::filesystem::path& path) override;
  Image placeholder_icon() override;
};

class Win32TrayIcon : public TrayIcon {
 public:
  Win32TrayIcon(std::string name, Image image, std::string title, std::vector<MenuItem> menu);
  ~Win32TrayIcon() override;

  // Throws std::runtime_error when the icon's thread cannot start.
  void run_detached() override;
  void stop() override;
  // A balloon with an information icon; throws std::runtime_error when the shell refuses it.
  void notify(const std::string& message, const std::string& title) override;
  // The listening dot and, for a moment, the heard check (tray_images), shown through NIM_MODIFY.
  void set_listening(bool listening) override;
  void show_heard() override;

  // The icon's hidden window (null before run_detached), for tests and diagnostics.
  HWND window() const;
  // The icon handle given to the shell now (its state's image), for tests.
  HICON shown_icon() const;
  // The labels of the menu as it was last shown, top to bottom ("-" for a separator).
  std::vector<std::string> last_menu_labels() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The popup menu for the items as they stand now: visible items only, labels asked for now,
// MFT_RADIOCHECK for radio items, MFS_CHECKED, MFS_DISABLED, MFS_DEFAULT (bold). Command ids are
// the items' positions plus one. The caller destroys the menu.
HMENU build_menu(const std::vector<MenuItem>& items);
// An icon handle of an image (32-bit colour with alpha); the caller destroys it.
HICON make_icon(const Image& image);
// What a message from the shell about the icon asks for: the menu (right click, or the menu key),
// the default item (a click), or nothing. With NOTIFYICON_VERSION_4 the shell sends WM_CONTEXTMENU
// and NIN_SELECT after the raw button messages, which are then left alone.
enum class TrayEvent { none, menu, click };
TrayEvent tray_event(unsigned event, bool version_4);

}  // namespace wf::platform::win32
