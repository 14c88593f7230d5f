// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/wayland/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/keyboard.h"
#include "platform/linux/x11_key_names.h"
#include "support/hotkey_notation.h"

namespace fs = std::filesystem;
namespace hn = wf::support::hotkey_notation;

namespace wf::platform::linux_os::wayland {
namespace {

// Talks to sway over its IPC socket to set up hotkeys and to find and focus windows. Each request
// opens a connection, sends one framed message, reads one JSON answer and closes, so calls share
// no socket state. For hotkeys, the wanted combination and the bindings in sway's config are
// brought to one spelling and compared as strings before a binding is added; a map under a mutex
// remembers which keys belong to which command. Window queries keep nothing and fetch the tree
// anew each time.
constexpr char kMagic[] = "i3-ipc";
constexpr std::uint32_t kRunCommand = 0, kGetTree = 4, kGetConfig = 9;
constexpr int kAnswerBoundMs = 5000;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because a stream socket may take only part of the data at once. MSG_NOSIGNAL turns a
// connection closed by the other side into an error return, where SIGPIPE would by default end the
// process. A size of 0 sends nothing.
void send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) throw SwayIpcError(std::string("sway's socket: ") + std::strerror(errno));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    pollfd pf{fd, POLLIN, 0};
    // The 5000 ms bound covers each wait for more data, not the whole answer: it starts again
    // after every piece that arrives.
    if (::poll(&pf, 1, kAnswerBoundMs) <= 0) throw SwayIpcError("sway does not answer on its socket");
    ssize_t n = ::read(fd, p, size);
    // A read of 0 is the end of the stream, which before size bytes have come means a cut-off
    // answer.
    if (n <= 0) throw SwayIpcError("sway closed its socket");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Walks the tree; `visit` returns true to stop.
template <class Visit>
bool walk(const nlohmann::json& node, Visit& visit) {
  // A node is visited before its children, and tiled children before floating ones. A true result
  // passes up through every level, so nothing after the first match is visited.
  if (visit(node)) return true;
  for (const char* key : {"nodes", "floating_nodes"})
    if (node.contains(key))
      for (const auto& child : node[key])
        if (walk(child, visit)) return true;
  return false;
}

// Split containers have type "con" too, so only one without tiled children counts as a window; a
// missing "nodes" is taken as empty. Other node types, such as workspaces, never count.
bool is_window(const nlohmann::json& node) {
  const std::string type = node.value("type", "");
  return (type == "con" || type == "floating_con") && node.value("nodes", nlohmann::json::array()).empty();
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// sway's modifier names, as a bit of the notation.
std::optional<hn::Modifier> sway_modifier(const std::string& name) {
  const std::string n = lower(name);
  if (n == "ctrl" || n == "control") return hn::ctrl;
  if (n == "mod1" || n == "alt") return hn::alt;
  if (n == "shift") return hn::shift;
  if (n == "mod4" || n == "super") return hn::windows;
  return std::nullopt;
}

// The fixed order makes equal combinations equal strings, whatever order they were written in.
// Both sides of the comparison in bind are built here, so a change of order or spelling must stay
// common to both.
std::string modifiers_text(unsigned bits) {
  std::string out;
  if (bits & hn::ctrl) out += "Ctrl+";
  if (bits & hn::alt) out += "Mod1+";
  if (bits & hn::shift) out += "Shift+";
  if (bits & hn::windows) out += "Mod4+";
  return out;
}

}  // namespace

nlohmann::json sway_request(const fs::path& socket, std::uint32_t type, const std::string& payload) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path as long as sun_path is refused as well, since strcpy below also writes the closing zero
  // byte.
  if (socket.string().size() >= sizeof a.sun_path) throw SwayIpcError("sway's socket path is too long");
  std::strcpy(a.sun_path, socket.c_str());
  Socket s;
  s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw SwayIpcError("cannot reach sway at " + socket.string() + ": " + std::strerror(errno));
  // The header is 14 bytes: 6 of magic without its closing zero, then at offset 6 the payload
  // length and at offset 10 the message type, each 4 bytes in the machine's own byte order.
  std::vector<char> head(sizeof kMagic - 1 + 8);
  std::memcpy(head.data(), kMagic, sizeof kMagic - 1);
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  std::memcpy(head.data() + 6, &length, 4);
  std::memcpy(head.data() + 10, &type, 4);
  send_all(s.fd, head.data(), head.size());
  send_all(s.fd, payload.data(), payload.size());
  // The answer's header has the same layout, so the buffer is used again.
  read_all(s.fd, head.data(), head.size());
  if (std::memcmp(head.data(), kMagic, 6) != 0)
    throw SwayIpcError("sway's socket answers in another protocol");
  std::uint32_t answer_length;
  std::memcpy(&answer_length, head.data() + 6, 4);
  // Checked before the string is allocated, so a bad length cannot ask for more than 64 MiB.
  if (answer_length > (64u << 20)) throw SwayIpcError("sway's answer is too long");
  std::string answer(answer_length, '\0');
  read_all(s.fd, answer.data(), answer.size());
  try {
    // An empty answer fails to parse as well and ends as a SwayIpcError.
    return nlohmann::json::parse(answer);
  } catch (const nlohmann::json::exception& e) {
    throw SwayIpcError(std::string("sway's answer cannot be read: ") + e.what());
  }
}

void sway_command(const fs::path& socket, const std::string& commands) {
  const auto answer = sway_request(socket, kRunCommand, commands);
  if (!answer.is_array()) throw SwayIpcError("sway's answer cannot be read");
  // The answer is an array of results, and the first without a true "success" throws. Commands run
  // before it stay in effect.
  for (const auto& r : answer)
    if (!r.value("success", false))
      throw SwayIpcError(r.value("error", std::string("sway refused the command")));
}

std::string sway_keys(const std::string& combination) {
  const auto c = hn::parse(combination);
  const auto sym = static_cast<xkb_keysym_t>(x11_keysym_named(c.key));
  if (!sym) throw hn::invalid(combination, "\"" + c.key + "\" is not a key name");
  char name[64];
  // The name comes from the key symbol, not from the caller's text, so it has the spelling that
  // sway_binding_keys also produces.
  if (xkb_keysym_get_name(sym, name, sizeof name) <= 0) throw hn::invalid(combination, "the key has no name");
  return modifiers_text(c.modifier_bits()) + name;
}

std::optional<std::string> sway_binding_keys(const std::string& line,
                                             const std::map<std::string, std::string>& variables) {
  std::istringstream words(line);
  std::string word;
  if (!(words >> word) || word != "bindsym") return std::nullopt;
  while (words >> word && word.starts_with("--")) {
  }
  // When nothing follows the options, the failed read leaves the last option in word, so "bindsym
  // --release" ends here.
  if (word.empty() || word.starts_with("--")) return std::nullopt;
  unsigned bits = 0;
  std::string key;
  std::istringstream parts(word);
  for (std::string part; std::getline(parts, part, '+');) {
    if (part.starts_with("$")) {
      // The variables are stored with their "$". An unknown one stays as written and is then taken
      // for the key.
      auto v = variables.find(part);
      if (v != variables.end()) part = v->second;
    }
    if (auto m = sway_modifier(part)) {
      bits |= *m;
    } else {
      // What is no modifier is the key. "Shift+Ctrl+d" sets two bits and the key d, and comes out
      // as "Ctrl+Shift+d".
      key = part;
    }
  }
  if (key.empty()) return std::nullopt;
  // Exactly as written first: "D" is another key symbol than "d".
  xkb_keysym_t sym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_NO_FLAGS);
  // The second try finds names in another case, such as "return" for Return.
  if (sym == XKB_KEY_NoSymbol) sym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
  char name[64];
  if (sym == XKB_KEY_NoSymbol || xkb_keysym_get_name(sym, name, sizeof name) <= 0)
    return modifiers_text(bits) + key;
  return modifiers_text(bits) + name;
}

SwayBindings::SwayBindings(fs::path socket, fs::path program)
    : socket_(std::move(socket)), program_(std::move(program)) {}

void SwayBindings::bind(const std::string& command, const std::string& combination, std::function<void()>) {
  const std::string keys = sway_keys(combination);
  const std::string program = program_.string();
  // The path goes between single quotes in the exec command below, so a quote, backslash or
  // newline in it could end or change the quoted part.
  if (program.find_first_of("'\"\n\\") != std::string::npos)
    throw KeyboardError("sway cannot run Wrenfold from a folder whose name holds quotes.");
  // The user's own binding of these keys stays theirs.
  try {
    const auto config = sway_request(socket_, kGetConfig, "").value("config", std::string());
    std::map<std::string, std::string> variables;
    std::istringstream lines(config);
    // Variables are gathered in the same pass as bindings are compared, so a binding sees just the
    // values set above it, and a later set replaces an earlier one.
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first, name, value;
      if (words >> first && first == "set" && words >> name >> value) variables[name] = value;
      if (auto k = sway_binding_keys(line, variables); k && *k == keys)
        throw KeyboardError("sway's config already binds " + keys + " to something else.");
    }
  } catch (const SwayIpcError& e) {
    throw KeyboardError(std::string("sway cannot set up the hotkey: ") + e.what());
  }
  // Held over both the command to sway and the map change, so a bind and an unbind at the same
  // time cannot leave the two out of step.
  std::lock_guard lock(mutex_);
  try {
    // The callback goes unused: a press makes sway start the program with the command's name. With
    // --no-repeat, holding the keys down does not start it again and again.
    sway_command(socket_, "bindsym --no-repeat " + keys + " exec '" + program + "' --run " + command);
  } catch (const SwayIpcError& e) {
    throw KeyboardError("sway refused the hotkey " + keys + ": " + e.what());
  }
  // Recorded after sway has accepted, since unbind sends exactly these keys back.
  bound_[command] = keys;
}

void SwayBindings::unbind(const std::string& command) {
  std::lock_guard lock(mutex_);
  auto it = bound_.find(command);
  if (it == bound_.end()) return;
  try {
    sway_command(socket_, "unbindsym " + it->second);
  } catch (const SwayIpcError&) {
    // sway has no binding of these keys any more (a reload removed it): nothing is left to undo.
  }
  bound_.erase(it);
}

SwayWindowFocus::SwayWindowFocus(fs::path socket) : socket_(std::move(socket)) {}

std::optional<WindowId> SwayWindowFocus::active_window() {
  try {
    std::optional<WindowId> found;
    auto visit = [&](const nlohmann::json& node) {
      // Focus may also rest on an empty workspace or a split container; the result is then absent.
      if (is_window(node) && node.value("focused", false)) {
        found = node.value("id", std::uint64_t{0});
        return true;
      }
      return false;
    };
    walk(sway_request(socket_, kGetTree, ""), visit);
    return found;
  } catch (const SwayIpcError&) {
    return std::nullopt;
  }
}

bool SwayWindowFocus::exists(WindowId window) {
  try {
    bool found = false;
    auto visit = [&](const nlohmann::json& node) {
      // Assigned anew at each node; it ends true only because the walk stops at the match.
      found = is_window(node) && node.value("id", std::uint64_t{0}) == window;
      return found;
    };
    walk(sway_request(socket_, kGetTree, ""), visit);
    return found;
  } catch (const SwayIpcError&) {
    return false;
  }
}

bool SwayWindowFocus::activate(WindowId window, std::chrono::milliseconds bound) {
  using namespace std::chrono;
  // Taken before the command is sent, so the time sway needs for it counts towards the bound.
  const auto end = steady_clock::now() + bound;
  try {
    sway_command(socket_, "[con_id=" + std::to_string(window) + "] focus");
  } catch (const SwayIpcError&) {
    return false;
  }
  for (;;) {
    // An accepted command is not taken as proof: the tree must show the window focused. The check
    // comes before the deadline test, so even a bound of 0 gets one look.
    if (active_window() == window) return true;
    if (steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace wf::platform::linux_os::wayland
