// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop portal's remote desktop session (org.freedesktop.portal.RemoteDesktop) for synthetic
// keys, and its clipboard (org.freedesktop.portal.Clipboard) where the portal offers one (newer
// GNOME): the road for desktops that let no ordinary client type into other windows or reach the
// clipboard without a focused window.
//
// The user is asked once: the session is made persistent where the portal can (version 2 and on),
// and the restore token the desktop hands back is kept in a file of its own (owner-only), replaced
// at every start, since each token is good for one restore.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/wayland/parts.h"
#include "platform/linux/wayland/portal_bus.h"

namespace wf::platform::linux_os::wayland {

// The Linux input event code (linux/input-event-codes.h) of a key named in the hotkey notation
// ("ctrl", "c", "f5", "enter", "comma"), by its place on a US keyboard; absent for other names.
std::optional<std::uint32_t> evdev_keycode(const std::string& name);

// What the portal offers a remote desktop session: 0 for an interface it does not have.
struct RemoteDesktopOffer {
  std::uint32_t remote_desktop = 0;
  std::uint32_t clipboard = 0;
  // Whether a granted session can be restored later without asking again.
  bool remembers() const { return remote_desktop >= 2; }
};
RemoteDesktopOffer remote_desktop_offer(PortalBus& bus);

class RemoteDesktopSession {
 public:
  struct Options {
    std::filesystem::path token_file;  // where the restore token is kept; empty: none is kept
    bool clipboard = false;            // also ask for the clipboard, where the portal offers it
    // How long the desktop may take to answer, the user's answer to its dialog included.
    std::chrono::milliseconds bound = std::chrono::minutes(3);
  };

  // Creates the session, selects the keyboard (restoring with the kept token where there is one)
  // and starts it. Throws PortalRefused when the user refused, PortalError when the portal has no
  // remote desktop or fails.
  RemoteDesktopSession(std::shared_ptr<PortalBus> bus, Options options);
  ~RemoteDesktopSession();
  RemoteDesktopSession(const RemoteDesktopSession&) = delete;
  RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

  // A key down or up by its input event code. Throws PortalError.
  void key(std::uint32_t keycode, bool pressed);

  bool clipboard_enabled() const { return clipboard_enabled_; }
  const std::string& handle() const { return handle_; }
  const std::shared_ptr<PortalBus>& bus() const { return bus_; }

 private:
  std::shared_ptr<PortalBus> bus_;
  std::string handle_;
  bool clipboard_enabled_ = false;
};

// The session a piece uses, once the desktop has granted it; throws PortalError with the reason
// when there is none.
using SessionSource = std::function<std::shared_ptr<RemoteDesktopSession>()>;

// Starts a remote desktop session on a thread of its own, so that nobody waits for the user's answer
// to the desktop's dialog who does not need the session yet. A start that failed is tried again,
// on the caller's thread, at the next use.
class SessionStarter {
 public:
  SessionStarter(std::shared_ptr<PortalBus> bus, RemoteDesktopSession::Options options);
  // The session, waiting for the start under way. Throws PortalError (PortalRefused when the user
  // refused).
  std::shared_ptr<RemoteDesktopSession> get();
  SessionSource source();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Synthetic keys through a remote desktop session.
class PortalKeyInjector : public KeyInjector {
 public:
  explicit PortalKeyInjector(std::shared_ptr<RemoteDesktopSession> session);
  explicit PortalKeyInjector(SessionSource session);
  // Presses the keys of a combination in order and releases them in reverse. Throws KeyboardError.
  void send(const std::string& combination) override;
  // Releases "ctrl", "alt" or "shift" (both sides). Throws KeyboardError for another name.
  void release_key(const std::string& name) override;

 private:
  std::shared_ptr<RemoteDesktopSession> session();
  SessionSource source_;
};

// The clipboard through the portal's clipboard of a remote desktop session that has it enabled.
// Every format is kept and given back; the content this process put on the clipboard is served
// from memory on each request.
class PortalClipboard : public Clipboard {
 public:
  // Largest content save_content keeps, over all its formats.
  static constexpr std::size_t kKeepLimit = 64u << 20;

  // Throws PortalError when the session's clipboard is not enabled.
  explicit PortalClipboard(std::shared_ptr<RemoteDesktopSession> session);
  ~PortalClipboard() override;

  std::string read_text() override;
  void write_text(const std::string& text) override;
  bool wait_until_served(std::chrono::milliseconds bound) override;
  std::shared_ptr<const ClipboardContent> save_content() override;
  bool restore_content(const ClipboardContent& content) override;
  std::optional<std::uint64_t> change_count() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wf::platform::linux_os::wayland
