// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/wayland_services.h"

#include <cstdlib>

#include "platform/linux/wayland/data_control_clipboard.h"
#include "platform/linux/wayland/foreign_toplevel_focus.h"
#include "platform/linux/wayland/portal_pieces.h"
#include "platform/linux/wayland/sway_ipc.h"
#include "platform/linux/wayland/virtual_keyboard.h"
#include "support/log.h"

namespace wf::platform::linux_os::wayland {
namespace {

class UnavailableClipboard : public Clipboard {
 public:
  explicit UnavailableClipboard(std::string reason) : reason_(std::move(reason)) {}
  std::string read_text() override { throw ClipboardError(reason_); }
  void write_text(const std::string&) override { throw ClipboardError(reason_); }

 private:
  std::string reason_;
};

// Where the desktop offers no way of setting up a key: the command runs when the user's own
// binding runs `wrenfold --run NAME`.
class AdviceHotkeys : public HotkeySource {
 public:
  AdviceHotkeys(Desktop desktop) : desktop_(desktop) {}
  // The callback is dropped, since the desktop will not report the press here; it arrives as a run
  // of the command instead.
  void bind(const std::string& command, const std::string& combination, std::function<void()>) override {
    support::log::wrenfold(hotkey_advice(desktop_, command, combination));
  }
  // bind set nothing up, so there is nothing to undo.
  void unbind(const std::string&) override {}

 private:
  Desktop desktop_;
};

}  // namespace

std::shared_ptr<Clipboard> unavailable_clipboard(std::string reason) {
  return std::make_shared<UnavailableClipboard>(std::move(reason));
}

std::string hotkey_advice(Desktop desktop, const std::string& command, const std::string& combination) {
  return "Wrenfold cannot set up " + combination + " on " + desktop_name(desktop) +
         ": bind it to the command \"wrenfold --run " + command + "\" in the desktop's keyboard settings.";
}

WaylandPieces wayland_pieces(Desktop desktop, const std::filesystem::path& program,
                             const std::filesystem::path& data_dir) {
  WaylandPieces p;
  p.desktop = desktop;
  try {
    // A failure is not fatal: the connection stays null, the steps that need it are skipped, and
    // the portal may still help.
    p.connection = WaylandConnection::open();
  } catch (const WaylandError& e) {
    p.missing.push_back(std::string("the Wayland display cannot be reached (") + e.what() + ")");
  }
  if (p.connection) {
    try {
      // Null means that the protocol or a seat is absent, which is reported only at the end if the
      // portal brings no keys either. An exception has a reason of its own, which is noted at
      // once.
      p.keys = VirtualKeyboard::create(p.connection);
    } catch (const WaylandError& e) {
      p.missing.push_back(std::string("synthetic keys (") + e.what() + ")");
    }
    p.clipboard = DataControlClipboard::create(p.connection);
  }
  const char* swaysock = std::getenv("SWAYSOCK");
  // Sway with SWAYSOCK unset or empty is handled like other desktops here and gets the advice.
  if (desktop == Desktop::sway && swaysock && *swaysock) {
    p.hotkeys = std::make_shared<SwayBindings>(swaysock, program);
    p.windows = std::make_shared<SwayWindowFocus>(swaysock);
  } else {
    p.hotkeys = std::make_shared<AdviceHotkeys>(desktop);
    if (p.connection) p.windows = ForeignToplevelFocus::create(p.connection);
  }
  // The portal step sets no window check, so this can be judged before it.
  if (!p.windows)
    p.missing.push_back(
        "the check that the paste goes to the window the text was copied from (the "
        "selection is checked again instead)");
  // Beyond sway: the desktop portal for what the compositor keeps to itself (KDE, GNOME), and its
  // global shortcuts wherever it has them (Hyprland's portal, for one).
  if (desktop != Desktop::sway) {
    // The first two flags ask only for what is still absent. The third is fixed at true because
    // hotkeys is already set by now, if only to the advice, and so cannot show a gap.
    auto portal =
        portal_pieces(desktop, {!p.keys, !p.clipboard, true}, program, data_dir, [](const std::string&) {});
    // A null piece from the portal leaves the earlier choice in place.
    if (portal.keys) p.keys = portal.keys;
    if (portal.clipboard) p.clipboard = portal.clipboard;
    if (portal.hotkeys) p.hotkeys = portal.hotkeys;
    p.notes = std::move(portal.notes);
  }
  if (!p.keys) p.missing.push_back("synthetic copy and paste keys");
  if (!p.clipboard) {
    p.missing.push_back("the clipboard of a program without a window");
    p.clipboard = unavailable_clipboard(desktop_name(desktop) +
                                        " lets no background program use the clipboard, so Wrenfold cannot "
                                        "copy the selected text here.");
  }
  return p;
}

}  // namespace wf::platform::linux_os::wayland
