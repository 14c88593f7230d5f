// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/portal_pieces.h"

#include <mutex>

#include "platform/linux/wayland/gnome_shortcuts.h"
#include "platform/linux/wayland/portal_global_shortcuts.h"
#include "platform/linux/wayland/portal_remote_desktop.h"
#include "support/log.h"

namespace wf::platform::linux_os::wayland {
namespace {

// The portal's clipboard once the session is granted; until then, and when it is not, every call
// says why.
class DeferredPortalClipboard : public Clipboard {
 public:
  // Only stores the source. Calling it may wait for the user's answer to a dialog, so that is left
  // to the first call that needs the content.
  explicit DeferredPortalClipboard(SessionSource session) : session_(std::move(session)) {}

  std::string read_text() override { return clipboard().read_text(); }
  void write_text(const std::string& text) override { clipboard().write_text(text); }
  // Does not ask for the session: while no clipboard has been made, nothing was written through
  // it, and the answer is false.
  bool wait_until_served(std::chrono::milliseconds bound) override {
    auto c = ready();
    return c && c->wait_until_served(bound);
  }
  std::shared_ptr<const ClipboardContent> save_content() override {
    try {
      return clipboard().save_content();
    } catch (const ClipboardNotKept&) {
      // Passed on because the clipboard does hold something that cannot be kept; a null result
      // would read as nothing to save.
      throw;
    } catch (const ClipboardError&) {
      return nullptr;
    }
  }
  bool restore_content(const ClipboardContent& content) override {
    try {
      return clipboard().restore_content(content);
    } catch (const ClipboardError&) {
      return false;
    }
  }
  // Gives no count until a read, write, save or restore has made the clipboard.
  std::optional<std::uint64_t> change_count() override {
    auto c = ready();
    return c ? c->change_count() : std::nullopt;
  }

 private:
  std::shared_ptr<PortalClipboard> ready() {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  // The lock is held while the session is fetched, so two first calls make one clipboard and the
  // second waits for it. A failure stores nothing, and the next call tries again. Once made, the
  // clipboard is not replaced, so the reference stays valid as long as this object.
  PortalClipboard& clipboard() {
    std::lock_guard lock(mutex_);
    if (clipboard_) return *clipboard_;
    try {
      // The constructor also throws PortalError when the session was granted without a clipboard,
      // which ends in the second handler.
      clipboard_ = std::make_shared<PortalClipboard>(session_());
    } catch (const PortalRefused&) {
      throw ClipboardError(
          "The desktop did not allow Wrenfold to use the clipboard. Start Wrenfold again and allow it when "
          "the desktop asks.");
    } catch (const PortalError& e) {
      throw ClipboardError(std::string("Wrenfold cannot use the clipboard on this desktop: ") + e.what());
    }
    return *clipboard_;
  }

  SessionSource session_;
  std::mutex mutex_;
  std::shared_ptr<PortalClipboard> clipboard_;
};

}  // namespace

// Fills in what is both asked for and offered. A null member tells the caller that the piece has
// to come from elsewhere or is missing.
PortalPieces portal_pieces(Desktop desktop, PortalNeeds needs, const std::filesystem::path& program,
                           const std::filesystem::path& data_dir,
                           std::function<void(const std::string&)> tell) {
  PortalPieces p;
  std::shared_ptr<PortalBus> bus;
  try {
    bus = std::make_shared<PortalBus>();
  } catch (const PortalError& e) {
    support::log::wrenfold(std::string("The desktop portal cannot be reached: ") + e.what());
    return p;
  }
  const std::string name = desktop_name(desktop);
  const auto offer = remote_desktop_offer(*bus);
  const bool clipboard = needs.clipboard && offer.clipboard > 0;
  // The clipboard belongs to the remote desktop session, so asking for it alone still starts one,
  // and without that interface there is neither piece.
  if ((needs.keys || clipboard) && offer.remote_desktop > 0) {
    // One starter serves both pieces, so the user faces one session and one question. The variable
    // may go out of scope: each source holds a copy that shares the starter's state.
    SessionStarter starter(bus, {data_dir / REMOTE_DESKTOP_TOKEN_FILE, clipboard, std::chrono::minutes(3)});
    if (needs.keys) p.keys = std::make_shared<PortalKeyInjector>(starter.source());
    if (clipboard) p.clipboard = std::make_shared<DeferredPortalClipboard>(starter.source());
    p.notes.push_back(name + " asks whether Wrenfold may control the keyboard" +
                      (clipboard ? " and use the clipboard" : "") +
                      " (\"remote interaction\"). Wrenfold only presses the copy and paste keys in the "
                      "window you are working "
                      "in, when you press its hotkey. " +
                      (offer.remembers() ? "Allow it once: " + name + " remembers your answer."
                                         : "This version of " + name +
                                               " cannot remember the answer, so it asks at every start."));
  }
  if (needs.hotkeys) {
    if (global_shortcuts_offered(*bus)) {
      // Keeps its own share of the bus, which therefore outlives this function.
      p.hotkeys = std::make_shared<PortalHotkeys>(bus, std::move(tell));
      p.notes.push_back(
          name +
          " asks which keys start Wrenfold's correction and voice question, offering Wrenfold's "
          "hotkeys. You can change them later in " +
          name + "'s keyboard shortcut settings.");
    } else if (desktop == Desktop::gnome && GnomeShortcuts::available()) {
      // Reached only when the portal offers no global shortcuts. These shortcuts run a command
      // line, hence the program's path.
      p.hotkeys = std::make_shared<GnomeShortcuts>(program.string());
      p.notes.push_back(
          "Wrenfold's hotkeys are custom shortcuts of GNOME (Settings, Keyboard, Keyboard Shortcuts, Custom "
          "Shortcuts: \"Wrenfold correction\" and \"Wrenfold voice\"). Wrenfold never changes shortcuts of "
          "your own.");
    }
  }
  return p;
}

}  // namespace wf::platform::linux_os::wayland
