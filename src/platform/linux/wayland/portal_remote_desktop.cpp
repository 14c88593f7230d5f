// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/portal_remote_desktop.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "support/hotkey_notation.h"
#include "support/log.h"

namespace wf::platform::linux_os::wayland {

namespace {

// Presses keys and exchanges clipboard content through one remote desktop session of the portal.
// SessionStarter makes that session on a background thread, and the key injector and the clipboard
// fetch it through a SessionSource, which waits for the start and retries a failed one. The
// session's constructor has to keep its order: create, select devices, request the clipboard,
// start. PortalClipboard keeps what it serves and what others offer in a State shared with signal
// handlers and writer threads, under one mutex. send and read_text turn portal failures into
// KeyboardError and ClipboardError.
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kClipboard = "org.freedesktop.portal.Clipboard";
// One bit of a mask: sent as the wanted device types, then tested in the devices that the desktop
// granted.
constexpr std::uint32_t kKeyboardDevice = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// Left-hand modifiers and the keys of a US keyboard, by input event code.
const std::unordered_map<std::string, std::uint32_t>& keycodes() {
  // Built at the first call and only read afterwards, so threads can share it without a lock.
  static const std::unordered_map<std::string, std::uint32_t> table = [] {
    // Names and signs for the same key share a code: "minus" and "-" are both 12.
    std::unordered_map<std::string, std::uint32_t> t{
        {"ctrl", 29},    {"alt", 56},          {"shift", 42},    {"windows", 125},
        {"esc", 1},      {"minus", 12},        {"-", 12},        {"equal", 13},
        {"=", 13},       {"backspace", 14},    {"tab", 15},      {"bracketleft", 26},
        {"[", 26},       {"bracketright", 27}, {"]", 27},        {"enter", 28},
        {"return", 28},  {"semicolon", 39},    {";", 39},        {"apostrophe", 40},
        {"'", 40},       {"grave", 41},        {"`", 41},        {"backslash", 43},
        {"\\", 43},      {"comma", 51},        {",", 51},        {"period", 52},
        {".", 52},       {"slash", 53},        {"/", 53},        {"space", 57},
        {"home", 102},   {"up", 103},          {"page_up", 104}, {"left", 105},
        {"right", 106},  {"end", 107},         {"down", 108},    {"page_down", 109},
        {"insert", 110}, {"delete", 111},      {"pause", 119},   {"print", 99},
        {"menu", 127},
    };
    // Codes run on without gaps along a keyboard row, so the first code of each row is enough: "e"
    // is at index 2 of the row that starts at 16, which gives 18.
    const char* rows[] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const std::uint32_t starts[] = {2, 16, 30, 44};
    for (int r = 0; r < 4; ++r)
      for (std::uint32_t i = 0; rows[r][i]; ++i) t[std::string(1, rows[r][i])] = starts[r] + i;
    // The function keys lie in three separate runs: f10 is 59 + 9 = 68, f12 is 87 + 1 = 88 and f24
    // is 183 + 11 = 194.
    const std::uint32_t f1_to_f10 = 59, f11 = 87, f13 = 183;
    for (std::uint32_t n = 1; n <= 24; ++n)
      t["f" + std::to_string(n)] = n <= 10 ? f1_to_f10 + n - 1 : n <= 12 ? f11 + n - 11 : f13 + n - 13;
    return t;
  }();
  return table;
}

// A missing or unreadable file gives an empty token, which the session takes as having none to
// restore.
std::string read_token(const std::filesystem::path& file) {
  if (file.empty()) return {};
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  return token;
}

// Replaces the kept token, readable by the owner only; a failure is logged and the next start asks.
void keep_token(const std::filesystem::path& file, const std::string& token) {
  if (file.empty() || token.empty()) return;
  // Written beside the real file and renamed over it once complete, so a write that fails halfway
  // leaves the earlier token in place.
  const auto part = file.string() + ".new";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    const std::string line = token + "\n";
    // A short write counts as a failure, since half a token would be of no use.
    ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // The close stands first in the expression so that it also runs after a failed write; its own
    // failure counts as well.
    ok = ::close(fd) == 0 && ok;
  }
  std::error_code error;
  if (ok) std::filesystem::rename(part, file, error);
  if (!ok || error) {
    std::filesystem::remove(part, error);
    support::log::wrenfold("Could not keep the desktop's permission for synthetic keys in " + file.string() +
                           "; it will be asked for again at the next start.");
  }
}

// Ends the builder: it has to be initialised again before another use.
GVariant* vardict(GVariantBuilder& b) {
  return g_variant_builder_end(&b);
}

}  // namespace

// An unknown name gives nullopt instead of an exception, so that send can name the whole
// combination in its message.
std::optional<std::uint32_t> evdev_keycode(const std::string& name) {
  const auto& t = keycodes();
  auto it = t.find(support::hotkey_notation::normalised(name));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// A version of 0 stands for an interface that is not offered, which is how the callers test it.
RemoteDesktopOffer remote_desktop_offer(PortalBus& bus) {
  return {bus.interface_version(kRemoteDesktop), bus.interface_version(kClipboard)};
}

// Ends with a started session or an exception. Once the handle exists, the catch block has to
// close it, because the destructor does not run for an object whose constructor threw.
RemoteDesktopSession::RemoteDesktopSession(std::shared_ptr<PortalBus> bus, Options options)
    : bus_(std::move(bus)) {
  const auto offer = remote_desktop_offer(*bus_);
  if (offer.remote_desktop == 0) throw PortalError("This desktop's portal offers no remote desktop session.");
  const std::string session_token = bus_->new_token();
  handle_ = bus_->create_session(kRemoteDesktop, session_token, options.bound);
  if (handle_.empty()) throw PortalError("The desktop's portal made no remote desktop session.");
  try {
    const std::string restore = offer.remembers() ? read_token(options.token_file) : std::string();
    bus_->request(
        kRemoteDesktop, "SelectDevices",
        [&](const std::string& token) {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
          // These options go only to a portal that can remember the permission. Without a kept
          // token, persist_mode is still sent, so that this start can yield one.
          if (offer.remembers()) {
            g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
            if (!restore.empty())
              g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(restore.c_str()));
          }
          return g_variant_new("(o@a{sv})", handle_.c_str(), vardict(b));
        },
        options.bound);
    // The clipboard must be asked for before the session starts.
    if (options.clipboard && offer.clipboard > 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      // This only asks. Whether the clipboard was granted comes back as clipboard_enabled in the
      // answer to Start.
      bus_->call(kClipboard, "RequestClipboard", g_variant_new("(o@a{sv})", handle_.c_str(), vardict(b)));
    }
    Variant started = bus_->request(
        kRemoteDesktop, "Start",
        [&](const std::string& token) {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          return g_variant_new("(os@a{sv})", handle_.c_str(), "", vardict(b));
        },
        options.bound);
    Variant devices = lookup(started.get(), "devices");
    // Only an explicit mask without the keyboard bit is a refusal: 2 & 1 is 0 and throws, 3 & 1 is
    // 1 and passes. An answer without a devices entry is accepted.
    if (devices && g_variant_is_of_type(devices.get(), G_VARIANT_TYPE_UINT32) &&
        !(g_variant_get_uint32(devices.get()) & kKeyboardDevice))
      throw PortalRefused("The desktop did not allow Wrenfold to press keys.");
    Variant clipboard = lookup(started.get(), "clipboard_enabled");
    // A missing entry counts as no clipboard, and PortalClipboard then refuses to be built on this
    // session.
    clipboard_enabled_ = clipboard && g_variant_is_of_type(clipboard.get(), G_VARIANT_TYPE_BOOLEAN) &&
                         g_variant_get_boolean(clipboard.get());
    // A token in the answer replaces the kept one, ready for the next start.
    Variant kept = lookup(started.get(), "restore_token");
    if (kept && g_variant_is_of_type(kept.get(), G_VARIANT_TYPE_STRING))
      keep_token(options.token_file, g_variant_get_string(kept.get(), nullptr));
  } catch (...) {
    bus_->close_session(handle_);
    throw;
  }
}

// The session is shared by the key injector and the clipboard, so this runs when the last holder
// lets go.
RemoteDesktopSession::~RemoteDesktopSession() {
  bus_->close_session(handle_);
}

// Sends one half of a key stroke. The caller owes a release for each press, or the key stays held
// on the desktop.
void RemoteDesktopSession::key(std::uint32_t keycode, bool pressed) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  bus_->call(kRemoteDesktop, "NotifyKeyboardKeycode",
             g_variant_new("(o@a{sv}iu)", handle_.c_str(), vardict(b), static_cast<gint32>(keycode),
                           pressed ? 1u : 0u));
}

// ---------------------------------------------------------------- keys

struct SessionStarter::State {
  std::shared_ptr<PortalBus> bus;
  RemoteDesktopSession::Options options;
  std::mutex mutex;
  std::condition_variable cv;
  // True from before a start begins until its result is stored. Whoever sets it must go on to call
  // start(), as others sleep on cv until it is false.
  bool starting = false;
  std::shared_ptr<RemoteDesktopSession> session;
  std::exception_ptr failure;

  // Makes the session with the mutex free, because the user may take minutes to answer, and takes
  // the lock only to store the result.
  void start() {
    std::shared_ptr<RemoteDesktopSession> made;
    std::exception_ptr failed;
    try {
      made = std::make_shared<RemoteDesktopSession>(bus, options);
    } catch (const PortalError&) {
      failed = std::current_exception();
    }
    std::lock_guard lock(mutex);
    session = std::move(made);
    // Null after a success, which also clears the failure of an earlier attempt.
    failure = failed;
    starting = false;
    cv.notify_all();
  }
};

SessionStarter::SessionStarter(std::shared_ptr<PortalBus> bus, RemoteDesktopSession::Options options)
    : state_(std::make_shared<State>()) {
  state_->bus = std::move(bus);
  state_->options = std::move(options);
  // Set before the thread exists. Otherwise a get() that came first would find neither a session
  // nor a start under way and begin a second one.
  state_->starting = true;
  // The thread holds the state itself, so the SessionStarter may be gone before the user answers.
  std::thread([state = state_] { state->start(); }).detach();
}

// Waits for a start under way, then returns its session. If that start failed, the calling thread
// makes one new attempt itself, and so may wait for the dialog.
std::shared_ptr<RemoteDesktopSession> SessionStarter::get() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return !state_->starting; });
  if (state_->session) return state_->session;
  // The last start failed (the user said no, or the portal was not up yet): ask again now.
  state_->starting = true;
  // start() takes the mutex itself, so it must be free here. The flag set above keeps other
  // callers waiting instead of starting a session of their own.
  lock.unlock();
  state_->start();
  lock.lock();
  if (state_->session) return state_->session;
  // Rethrown with its original type, so callers can still tell a refusal from another portal
  // failure.
  std::rethrow_exception(state_->failure);
}

// The copy in the lambda shares state_ with this starter, so sources taken from it lead to the
// same session.
SessionSource SessionStarter::source() {
  return [self = *this]() mutable { return self.get(); };
}

// Wraps a session that is already there as a source, so that send and release_key work alike after
// either constructor.
PortalKeyInjector::PortalKeyInjector(std::shared_ptr<RemoteDesktopSession> session)
    : source_([session] { return session; }) {}

PortalKeyInjector::PortalKeyInjector(SessionSource session) : source_(std::move(session)) {}

std::shared_ptr<RemoteDesktopSession> PortalKeyInjector::session() {
  try {
    return source_();
  } catch (const PortalRefused&) {
    throw KeyboardError(
        "The desktop did not allow Wrenfold to press the copy and paste keys. Start Wrenfold again and "
        "allow it when the desktop asks.");
  } catch (const PortalError& e) {
    throw KeyboardError(std::string("Wrenfold cannot press keys on this desktop: ") + e.what());
  }
}

// Looks up the codes before it asks for the session, so an unknown key fails with nothing pressed.
// Modifiers go down before the key, and the release runs backwards: ctrl+v presses 29 and 47, then
// releases 47 and 29.
void PortalKeyInjector::send(const std::string& combination) {
  const auto parsed = support::hotkey_notation::parse(combination);
  std::vector<std::uint32_t> codes;
  for (auto m : parsed.modifiers) {
    const char* name = m == support::hotkey_notation::ctrl    ? "ctrl"
                       : m == support::hotkey_notation::alt   ? "alt"
                       : m == support::hotkey_notation::shift ? "shift"
                                                              : "windows";
    codes.push_back(*evdev_keycode(name));
  }
  const auto key = evdev_keycode(parsed.key);
  if (!key)
    throw support::hotkey_notation::invalid(combination,
                                            "\"" + parsed.key + "\" is not a key this desktop can press");
  codes.push_back(*key);
  auto s = session();
  // How many of the codes, counted from the front, are down at this moment; the catch block relies
  // on it.
  std::size_t down = 0;
  try {
    // The count rises only after a press went through. If the press of v in ctrl+v throws, it is
    // 1, and the catch block releases ctrl alone.
    for (; down < codes.size(); ++down) s->key(codes[down], true);
    while (down > 0) s->key(codes[--down], false);
  } catch (const PortalError& e) {
    // Nothing stays held: what went down goes up again, as far as the desktop still listens.
    while (down > 0) try {
        // The count drops before the call, so a release that fails is not tried again and the loop
        // moves on to the next key.
        s->key(codes[--down], false);
      } catch (const PortalError&) {
      }
    throw KeyboardError(std::string("The desktop did not take the keys ") + combination + ": " + e.what());
  }
}

void PortalKeyInjector::release_key(const std::string& name) {
  // Both keys of a modifier: the user may hold either.
  static const std::unordered_map<std::string, std::vector<std::uint32_t>> sides{
      {"ctrl", {29, 97}}, {"alt", {56, 100}}, {"shift", {42, 54}}};
  auto it = sides.find(support::hotkey_notation::normalised(name));
  // Checked before the session is asked for, so a wrong name does not make the caller wait for a
  // dialog.
  if (it == sides.end()) throw KeyboardError("\"" + name + "\" is not a modifier that can be released");
  auto s = session();
  try {
    // The releases are sent without knowing which side is held, or whether one is.
    for (auto code : it->second) s->key(code, false);
  } catch (const PortalError& e) {
    throw KeyboardError(e.what());
  }
}

// ---------------------------------------------------------------- clipboard

namespace {

// In order of preference for reading. For writing, the same bytes are offered under each of these
// names.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
// Names an X11 bridge may list that carry no content of their own.
bool is_content_type(const std::string& type) {
  return type != "TARGETS" && type != "MULTIPLE" && type != "TIMESTAMP" && type != "SAVE_TARGETS" &&
         type != "DELETE" && type != "INCR";
}

// Covers the whole transfer of one type, not each piece of it.
constexpr auto kAnswerBound = std::chrono::seconds(5);

// Made by save_content and recognised again in restore_content by its type, so another clipboard's
// content is turned away there.
struct Saved : ClipboardContent {
  std::vector<std::pair<std::string, std::string>> formats;  // type, bytes, as the owner offered them
};

// Rounds up to whole units of 1048576 bytes: 1 byte gives "1 MB" and 1048577 bytes give "2 MB".
std::string megabytes(std::size_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

}  // namespace

struct PortalClipboard::State {
  // Keeps the session open as long as this state lives, which can be longer than the clipboard
  // object while a writer thread finishes.
  std::shared_ptr<RemoteDesktopSession> session;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> offered;  // the types of what another program put on the clipboard
  bool seen = false;                 // the portal has said what the clipboard holds
  bool ours = false;                 // the clipboard holds what this process put there
  std::vector<std::pair<std::string, std::string>> content;  // what this process serves
  // Counts this process's own writes as well as other programs' takeovers.
  std::uint64_t changes = 0;
  // written goes up with each own(); served is the newest generation of which a reader received
  // one type in full.
  std::uint64_t written = 0, served = 0;  // generations of this process's content
  std::unique_ptr<PortalBus::Subscription> owner_changed, transfer;

  // The content is in place before the portal hears of it, because a reader's request may arrive
  // before SetSelection returns. The lock is released first, so serve can get at that content
  // meanwhile. An empty list offers no types at all.
  void own(std::vector<std::pair<std::string, std::string>> formats) {
    std::vector<std::string> types;
    for (auto& [type, bytes] : formats) types.push_back(type);
    {
      std::lock_guard lock(mutex);
      content = std::move(formats);
      ours = true;
      ++written;
      ++changes;
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (auto& t : types) g_variant_builder_add(&list, "s", t.c_str());
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "mime_types", g_variant_builder_end(&list));
    try {
      session->bus()->call(kClipboard, "SetSelection",
                           g_variant_new("(o@a{sv})", session->handle().c_str(), g_variant_builder_end(&b)));
    } catch (const PortalError& e) {
      throw ClipboardError(e.what());
    }
  }

  // Hands the bytes of one type to the portal, on a thread of its own: the reader may be slow.
  static void serve(std::shared_ptr<State> self, std::string type, std::uint32_t serial) {
    // The thread holds the state itself, so a transfer in progress survives the clipboard object.
    std::thread([self, type, serial] {
      std::optional<std::string> bytes;
      std::uint64_t generation = 0;
      {
        // Bytes and generation are copied under one lock so that they belong together; a later
        // write does not disturb the transfer.
        std::lock_guard lock(self->mutex);
        for (auto& [t, b] : self->content)
          if (t == type) bytes = b;
        generation = self->written;
      }
      auto& bus = *self->session->bus();
      const char* handle = self->session->handle().c_str();
      bool ok = false;
      try {
        FdList fds;
        Variant reply =
            bus.call(kClipboard, "SelectionWrite", g_variant_new("(ou)", handle, serial), nullptr, &fds);
        gint32 index = -1;
        g_variant_get(reply.get(), "(h)", &index);
        // The reply carries only an index into the list of descriptors that came with it. The list
        // hands out a duplicate, so this copy has to be closed here.
        int fd = fds ? g_unix_fd_list_get(fds.get(), index, nullptr) : -1;
        if (fd >= 0) {
          ok = bytes.has_value();
          // A pipe may take less than was offered, so the loop goes on from where the last write
          // ended and repeats an interrupted one. Empty content skips the loop and counts as
          // delivered.
          for (std::size_t at = 0; ok && at < bytes->size();) {
            ssize_t n = ::write(fd, bytes->data() + at, bytes->size() - at);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) at += static_cast<std::size_t>(n);
          }
          ::close(fd);
        }
        // Also sent when the type is not in the content or the write failed, with FALSE, so that
        // the portal learns how this serial ended. It comes after the close, which marks the end
        // of the data.
        bus.call(kClipboard, "SelectionWriteDone", g_variant_new("(oub)", handle, serial, ok ? TRUE : FALSE));
      } catch (const PortalError&) {
        ok = false;
      }
      if (ok) {
        std::lock_guard lock(self->mutex);
        // Transfers may finish out of order: if generation 3 is done before a slow generation 2,
        // the value stays 3.
        self->served = std::max(self->served, generation);
        self->cv.notify_all();
      }
    }).detach();
  }

  // The bytes of one type of another program's content. Throws ClipboardNotKept when the owner
  // does not answer within the bound, PortalError when the portal refuses.
  std::string read(const std::string& type) {
    FdList fds;
    Variant reply =
        session->bus()->call(kClipboard, "SelectionRead",
                             g_variant_new("(os)", session->handle().c_str(), type.c_str()), nullptr, &fds);
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    int fd = fds ? g_unix_fd_list_get(fds.get(), index, nullptr) : -1;
    if (fd < 0) throw PortalError("The portal handed over no clipboard content");
    std::string bytes;
    // One deadline for the whole content, so an owner that sends a little at a time cannot stretch
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    char buffer[65536];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // A spent deadline skips the poll and counts as a timeout; a negative time would make poll
      // wait without limit.
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      // An interrupted wait goes round again with the remaining time worked out anew.
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        ::close(fd);
        throw ClipboardNotKept(
            "The program that holds the clipboard did not hand over what you copied, so Wrenfold left the "
            "clipboard as it was and changed nothing. Try again, or copy something else first.");
      }
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      // Checked after each piece, so the memory used for content passes the limit by at most one
      // buffer of 65536 bytes.
      if (bytes.size() > kKeepLimit) {
        ::close(fd);
        throw ClipboardNotKept("The clipboard holds more than Wrenfold can keep (over " +
                               megabytes(kKeepLimit) +
                               "), so Wrenfold left it as it was and changed nothing. Copy something smaller "
                               "first, then try again.");
      }
    }
    ::close(fd);
    return bytes;
  }
};

PortalClipboard::PortalClipboard(std::shared_ptr<RemoteDesktopSession> session)
    : state_(std::make_shared<State>()) {
  if (!session->clipboard_enabled()) throw PortalError("The desktop gave Wrenfold no clipboard.");
  state_->session = std::move(session);
  // The state owns the subscriptions and they own the handlers. A strong reference in a handler
  // would close that circle, and the state would never be freed.
  std::weak_ptr<State> weak = state_;
  const std::string handle = state_->session->handle();
  auto& bus = *state_->session->bus();
  state_->owner_changed =
      bus.subscribe(kClipboard, "SelectionOwnerChanged", [weak, handle](GVariant* params) {
        auto self = weak.lock();
        if (!self || !g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sv})"))) return;
        const gchar* session = nullptr;
        GVariant* options = nullptr;
        g_variant_get(params, "(&o@a{sv})", &session, &options);
        Variant owned(options);
        // The signal may concern another session, whose clipboard is not this one.
        if (handle != session) return;
        Variant mine = lookup(options, "session_is_owner");
        if (mine && g_variant_is_of_type(mine.get(), G_VARIANT_TYPE_BOOLEAN) &&
            g_variant_get_boolean(mine.get()))
          return;  // this process's own SetSelection, counted when it was made
        std::vector<std::string> types;
        if (Variant list = lookup(options, "mime_types");
            list && g_variant_is_of_type(list.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
          // Only the array is allocated here; the strings belong to the list. They are therefore
          // copied into types, and the array alone is freed.
          const gchar** strv = g_variant_get_strv(list.get(), nullptr);
          for (const gchar** s = strv; s && *s; ++s) types.emplace_back(*s);
          g_free(strv);
        }
        std::lock_guard lock(self->mutex);
        // The other program's types and the end of this process's ownership are set under one
        // lock, so a reader finds one or the other, not a mixture.
        self->offered = std::move(types);
        self->seen = true;
        self->ours = false;
        self->content.clear();
        ++self->changes;
      });
  state_->transfer = bus.subscribe(kClipboard, "SelectionTransfer", [weak, handle](GVariant* params) {
    auto self = weak.lock();
    if (!self || !g_variant_is_of_type(params, G_VARIANT_TYPE("(osu)"))) return;
    const gchar* session = nullptr;
    const gchar* type = nullptr;
    guint32 serial = 0;
    g_variant_get(params, "(&o&su)", &session, &type, &serial);
    // type points into params, which is only borrowed here; serve takes it as a std::string, so
    // the thread works on a copy.
    if (handle == session) State::serve(self, type, serial);
  });
}

// The subscriptions are dropped here because a writer thread may keep the state, and them with it,
// beyond this object.
PortalClipboard::~PortalClipboard() {
  state_->owner_changed.reset();
  state_->transfer.reset();
}

// This process's own content is answered from memory; another program's is fetched through the
// portal in the first text type that can be read.
std::string PortalClipboard::read_text() {
  std::vector<std::string> offered;
  bool seen = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ours) {
      for (const char* type : kTextTypes)
        for (auto& [t, bytes] : state_->content)
          if (t == type) return bytes;
      return {};
    }
    // Copied so that the lock is free during the read, which may wait seconds for the other
    // program.
    offered = state_->offered;
    // Content copied before the session began, which the portal has not described: ask for text.
    if (!state_->seen) offered.assign(std::begin(kTextTypes), std::end(kTextTypes));
    seen = state_->seen;
  }
  // The outer loop runs over the preferences, so their order decides and not the order in which
  // the owner lists its types.
  for (const char* type : kTextTypes)
    for (auto& t : offered)
      if (t == type) try {
          return state_->read(t);
        } catch (const PortalError& e) {
          // A type that the owner really offered must be readable, so its failure is reported. A
          // guessed type may simply not exist, so the next one is tried, and "" is the result if
          // none works.
          if (seen) throw ClipboardError(e.what());
        }
  return {};
}

// Empty text becomes an empty list of formats: this process then owns a clipboard with nothing to
// serve, and read_text gives "".
void PortalClipboard::write_text(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> formats;
  if (!text.empty())
    for (const char* type : kTextTypes) formats.emplace_back(type, text);
  state_->own(std::move(formats));
}

bool PortalClipboard::wait_until_served(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  // Fixed at the start of the wait. With written at 4 and served at 3, this waits for a transfer
  // of generation 4 or later; before a first write both are 0 and the answer is true at once.
  const auto generation = state_->written;
  return state_->cv.wait_for(lock, bound, [&] { return state_->served >= generation; });
}

// Returns null when there is nothing to keep, and throws when there is something that cannot be
// kept whole, so that the caller does not overwrite what it could not put back.
std::shared_ptr<const ClipboardContent> PortalClipboard::save_content() {
  auto saved = std::make_shared<Saved>();
  std::vector<std::string> offered;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ours) {
      if (state_->content.empty()) return nullptr;
      saved->formats = state_->content;
      return saved;
    }
    offered = state_->offered;
    // As in read_text, content that the portal has not described is tried as text.
    if (!state_->seen) offered.assign(std::begin(kTextTypes), std::end(kTextTypes));
  }
  std::size_t total = 0;
  for (auto& type : offered) {
    if (!is_content_type(type)) continue;
    try {
      saved->formats.emplace_back(type, state_->read(type));
    } catch (const PortalError&) {
      continue;  // a type the owner no longer has
    }
    // read() limits a single type; this sum applies the same limit to the types together, since
    // one copy often comes in several formats.
    total += saved->formats.back().second.size();
    if (total > kKeepLimit)
      throw ClipboardNotKept("The clipboard holds more than Wrenfold can keep (over " +
                             megabytes(kKeepLimit) +
                             "), so Wrenfold left it as it was and changed nothing. Copy something smaller "
                             "first, then try again.");
  }
  if (saved->formats.empty()) return nullptr;
  return saved;
}

// The content comes back as this process's own: it is served from here afterwards and counts as a
// change. It is copied from the saved object, which can be restored again.
bool PortalClipboard::restore_content(const ClipboardContent& content) {
  const auto* saved = dynamic_cast<const Saved*>(&content);
  if (!saved || saved->formats.empty()) return false;
  try {
    state_->own(saved->formats);
  } catch (const ClipboardError&) {
    return false;
  }
  return true;
}

// Callers compare two values: a difference means that the clipboard was written or taken over in
// between.
std::optional<std::uint64_t> PortalClipboard::change_count() {
  std::lock_guard lock(state_->mutex);
  return state_->changes;
}

}  // namespace wf::platform::linux_os::wayland
