// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/win32_keyboard.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win32/win32_thread.h"
#include "platform/win32_os/win32_text.h"
#include "support/hotkey_notation.h"

namespace wf::platform::win32 {
namespace {

struct NamedKey {
  const char* name;
  unsigned vk;
};

// Keys named by word; the first name of a key is the one read_combination gives.
constexpr NamedKey kNamedKeys[] = {
    {"esc", VK_ESCAPE},       {"escape", VK_ESCAPE},     {"enter", VK_RETURN},   {"return", VK_RETURN},
    {"space", VK_SPACE},      {"tab", VK_TAB},           {"backspace", VK_BACK}, {"delete", VK_DELETE},
    {"del", VK_DELETE},       {"insert", VK_INSERT},     {"home", VK_HOME},      {"end", VK_END},
    {"page_up", VK_PRIOR},    {"pageup", VK_PRIOR},      {"page_down", VK_NEXT}, {"pagedown", VK_NEXT},
    {"left", VK_LEFT},        {"right", VK_RIGHT},       {"up", VK_UP},          {"down", VK_DOWN},
    {"print", VK_SNAPSHOT},   {"pause", VK_PAUSE},       {"menu", VK_APPS},      {"caps_lock", VK_CAPITAL},
    {"num_lock", VK_NUMLOCK}, {"scroll_lock", VK_SCROLL}};

struct Modifier {
  unsigned bit;  // MOD_*
  unsigned vk;
};

Modifier win32_modifier(support::hotkey_notation::Modifier m) {
  switch (m) {
    case support::hotkey_notation::ctrl:
      return {MOD_CONTROL, VK_CONTROL};
    case support::hotkey_notation::alt:
      return {MOD_ALT, VK_MENU};
    case support::hotkey_notation::shift:
      return {MOD_SHIFT, VK_SHIFT};
    default:
      return {MOD_WIN, VK_LWIN};
  }
}

// MOD_* bits to the notation's bits.
unsigned notation_bits(unsigned mods) {
  unsigned bits = 0;
  if (mods & MOD_CONTROL) bits |= support::hotkey_notation::ctrl;
  if (mods & MOD_ALT) bits |= support::hotkey_notation::alt;
  if (mods & MOD_SHIFT) bits |= support::hotkey_notation::shift;
  if (mods & MOD_WIN) bits |= support::hotkey_notation::windows;
  return bits;
}

// Keys sent with KEYEVENTF_EXTENDEDKEY. The arrows and the navigation block share scan codes with
// the numeric keypad, and this flag is what tells them apart.
bool is_extended(unsigned vk) {
  switch (vk) {
    case VK_INSERT:
    case VK_DELETE:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_RCONTROL:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
    case VK_DIVIDE:
    case VK_NUMLOCK:
    case VK_SNAPSHOT:
      return true;
    default:
      return false;
  }
}

}  // namespace

unsigned letter_or_digit_vk(char32_t ch) {
  if (ch >= U'a' && ch <= U'z') return static_cast<unsigned>('A' + (ch - U'a'));
  if (ch >= U'A' && ch <= U'Z') return static_cast<unsigned>(ch);
  if (ch >= U'0' && ch <= U'9') return static_cast<unsigned>(ch);
  return 0;
}

std::wstring altgr_text(unsigned vk, void* layout) {
  BYTE state[256] = {};
  state[VK_CONTROL] = state[VK_LCONTROL] = 0x80;
  state[VK_MENU] = state[VK_RMENU] = 0x80;
  wchar_t out[8] = {};
  // Flag 4: the keyboard's dead-key state is left as it is (Windows 10 1607 and later).
  const int n = ToUnicodeEx(vk, MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, static_cast<HKL>(layout)), state, out,
                            8, 4, static_cast<HKL>(layout));
  if (n <= 0) return {};
  std::wstring text(out, static_cast<std::size_t>(n));
  // Control characters (ctrl+letter's own codes) are not typed text.
  for (wchar_t c : text)
    if (c < 0x20) return {};
  return text;
}

namespace {

// The layout of the program the user types into (the hotkey acts there), else this thread's.
HKL active_layout() {
  if (HWND front = GetForegroundWindow())
    if (HKL hkl = GetKeyboardLayout(GetWindowThreadProcessId(front, nullptr))) return hkl;
  return GetKeyboardLayout(0);
}

// The virtual key of a key name on the current layout.
unsigned key_vk(const std::string& name, const std::string& text) {
  for (const auto& k : kNamedKeys)
    if (name == k.name) return k.vk;
  if (name.size() >= 2 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit)) {
    const int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return VK_F1 + n - 1;
  }
  if (auto ch = support::hotkey_notation::single_character(name); ch && *ch < 0x10000) {
    // Letters and digits are the keys of their virtual key codes on every layout (on a Russian or
    // Greek layout no key gives a Latin letter, yet VK_D is there).
    if (unsigned vk = letter_or_digit_vk(*ch)) return vk;
    const SHORT scan = VkKeyScanExW(static_cast<wchar_t>(*ch), GetKeyboardLayout(0));
    if (scan == -1)
      throw KeyboardError("No key on the current keyboard layout gives the key of \"" + text + "\".");
    // Shift is fine (the key is named by what it gives); AltGr combinations are not.
    if ((HIBYTE(scan) & 6) == 6)
      throw KeyboardError(
          "The key combination \"" + text +
          "\" needs AltGr on the current keyboard layout; AltGr combinations are not supported.");
    return LOBYTE(scan);
  }
  throw support::hotkey_notation::invalid(text, "\"" + name + "\" is not a key name");
}

std::string key_name(unsigned vk) {
  for (const auto& k : kNamedKeys)
    if (vk == k.vk) return k.name;
  if (vk >= VK_F1 && vk <= VK_F24) return "f" + std::to_string(vk - VK_F1 + 1);
  // The top bit marks a dead key. Masking it off leaves the accent character, so such a key still
  // has a name; 0 means that the key gives no character.
  const UINT ch = MapVirtualKeyExW(vk, MAPVK_VK_TO_CHAR, GetKeyboardLayout(0)) & 0x7fffffff;
  if (ch == 0) return {};
  // Letters come back as capitals, 'D' for key 0x44, and are lowered to match the notation.
  wchar_t w[2] = {static_cast<wchar_t>(ch), 0};
  CharLowerBuffW(w, 1);
  return narrow(std::wstring_view(w, 1));
}

// Everything goes out in one SendInput call, so the user's own keystrokes cannot fall between the
// events. After a short count the events already inserted stay sent.
void send_inputs(std::vector<INPUT>& inputs) {
  if (inputs.empty()) return;
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size())
    throw KeyboardError("The keys could not be sent: " + error_text(GetLastError()) +
                        " (another program may be blocking input).");
}

// The virtual key decides what is pressed, as KEYEVENTF_SCANCODE is not set; the scan code goes
// along for programs that read it from the message.
INPUT key_input(unsigned vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = static_cast<WORD>(vk);
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (is_extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
  return in;
}

// The modifiers stay a list because send presses them in the written order, whereas registration
// needs only the combined bits: Ctrl (2) and Alt (1) give 3.
struct Parsed {
  std::vector<Modifier> mods;  // in the order written
  unsigned vk = 0;
  unsigned bits() const {
    unsigned b = 0;
    for (auto& m : mods) b |= m.bit;
    return b;
  }
};

Parsed parse(const std::string& text) {
  const support::hotkey_notation::Combination c = support::hotkey_notation::parse(text);
  Parsed p;
  for (support::hotkey_notation::Modifier m : c.modifiers) p.mods.push_back(win32_modifier(m));
  p.vk = key_vk(c.key, text);
  return p;
}

}  // namespace

VirtualCombination to_virtual(const std::string& combination) {
  const Parsed p = parse(combination);
  return {p.bits(), p.vk};
}

std::string from_virtual(unsigned modifiers, unsigned vk) {
  const std::string key = key_name(vk);
  if (key.empty()) return {};
  return support::hotkey_notation::format(notation_bits(modifiers), key);
}

struct Win32Keyboard::Impl {
  struct Registration {
    int id;
    std::function<void()> callback;
  };
  std::mutex mutex;  // guards the map (written on the thread, looked up there too)
  // Keyed by the combination exactly as the caller wrote it, so remove_hotkey needs the same
  // spelling as add_hotkey.
  std::map<std::string, Registration> registrations;
  // Ids are not reused: a WM_HOTKEY still queued for a removed hotkey finds no entry and runs
  // nothing.
  int next_id = 1;

  // read_combination: the one waiting reader (hook installed on the thread while it waits).
  std::mutex read_mutex;
  std::condition_variable read_cv;
  std::optional<std::string> read_result;
  HHOOK hook = nullptr;
  unsigned held = 0;  // modifier bits seen down by the hook
  // The key-down that ended the last read (facility thread only).
  bool read_end_pending = false;
  DWORD read_end_time = 0;

  std::unique_ptr<MessageThread> thread;
  std::function<void(const std::string&)> blocked_notice;  // guarded by mutex

  // Windows passes a hook procedure no context pointer, so the instance is found through this
  // static.
  static inline std::atomic<Impl*> hooked{nullptr};

  bool on_message(HWND, UINT msg, WPARAM wp, LPARAM, LRESULT& result) {
    if (msg != WM_HOTKEY) return false;
    result = 0;
    // A combination pressed to be read is not also a command: not while a read waits, nor for
    // the press that ended one (its WM_HOTKEY follows the hook's key-down, with the same time).
    if (hooked.load() == this) return true;
    if (read_end_pending && static_cast<LONG>(static_cast<DWORD>(GetMessageTime()) - read_end_time) <= 500) {
      read_end_pending = false;
      return true;
    }
    read_end_pending = false;
    // The hotkey is this process's input: it may take the foreground now. Passed on to any
    // process (the card windows' web processes among them) until the next input.
    AllowSetForegroundWindow(ASFW_ANY);
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex);
      for (auto& [text, r] : registrations)
        if (r.id == static_cast<int>(wp)) callback = r.callback;
    }
    if (callback) {
      try {
        callback();
      } catch (...) {
        // A callback only starts work; its failure must not end the facility's thread.
      }
    }
    result = 0;
    return true;
  }

  // Follows the modifiers in `held` and ends the read at the first named key that goes down with
  // them. Ctrl down, Alt down, D down leaves `held` at 3 and gives "ctrl+alt+d". Windows calls it
  // on the thread that installed it, between that thread's messages, so it must return quickly.
  static LRESULT CALLBACK hook_proc(int code, WPARAM wp, LPARAM lp) {
    Impl* self = hooked.load();
    if (code == HC_ACTION && self) {
      const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
      // While Alt is held, key-downs arrive as WM_SYSKEYDOWN.
      const bool down = wp == WM_KEYDOWN || wp == WM_SYSKEYDOWN;
      unsigned bit = 0;
      switch (k->vkCode) {
        case VK_LCONTROL:
        case VK_RCONTROL:
        case VK_CONTROL:
          bit = MOD_CONTROL;
          break;
        case VK_LMENU:
        case VK_RMENU:
        case VK_MENU:
          bit = MOD_ALT;
          break;
        case VK_LSHIFT:
        case VK_RSHIFT:
        case VK_SHIFT:
          bit = MOD_SHIFT;
          break;
        case VK_LWIN:
        case VK_RWIN:
          bit = MOD_WIN;
          break;
        default:
          break;
      }
      if (bit) {
        self->held = down ? (self->held | bit) : (self->held & ~bit);
      } else if (down) {
        const std::string text = from_virtual(self->held, k->vkCode);
        if (!text.empty()) {
          self->read_end_pending = true;
          self->read_end_time = k->time;
          {
            std::lock_guard lock(self->read_mutex);
            self->read_result = text;
          }
          self->read_cv.notify_all();
          // One combination ends the hook, so keys typed outside a read do not pass through here.
          UnhookWindowsHookEx(self->hook);
          self->hook = nullptr;
          hooked = nullptr;
        }
      }
    }
    return CallNextHookEx(nullptr, code, wp, lp);
  }
};

Win32Keyboard::Win32Keyboard() : impl_(std::make_shared<Impl>()) {
  try {
    Impl* impl = impl_.get();
    // The handler holds a bare pointer: Impl owns the thread, so a shared_ptr in it would make a
    // cycle and neither would be freed.
    impl_->thread = std::make_unique<MessageThread>(
        L"keyboard",
        [impl](HWND h, UINT m, WPARAM w, LPARAM l, LRESULT& r) { return impl->on_message(h, m, w, l, r); });
  } catch (const std::exception& e) {
    throw KeyboardError(std::string("The keyboard facility cannot start: ") + e.what());
  }
}

Win32Keyboard::~Win32Keyboard() {
  Impl* impl = impl_.get();
  try {
    // A hotkey can be unregistered only by the thread that registered it. Failures are swallowed,
    // as a destructor must not throw.
    impl_->thread->run([impl] {
      std::lock_guard lock(impl->mutex);
      for (auto& [text, r] : impl->registrations) UnregisterHotKey(impl->thread->window(), r.id);
      impl->registrations.clear();
    });
  } catch (...) {
  }
}

void Win32Keyboard::add_hotkey(const std::string& combination, std::function<void()> callback) {
  const Parsed p = parse(combination);
  // Ctrl+Alt is AltGr on many layouts: a hotkey there would take a character (Polish ctrl+alt+s
  // types "ś") from every program.
  if ((p.bits() & (MOD_CONTROL | MOD_ALT)) == (MOD_CONTROL | MOD_ALT)) {
    const std::wstring typed = altgr_text(p.vk, active_layout());
    if (!typed.empty())
      throw KeyboardError("The key combination \"" + combination + "\" types \"" + narrow(typed) +
                          "\" on the current keyboard layout (it is AltGr there); choose another one.");
  }
  Impl* impl = impl_.get();
  impl_->thread->run([&] {
    std::lock_guard lock(impl->mutex);
    const int id = impl->next_id++;
    if (!RegisterHotKey(impl->thread->window(), id, p.bits() | MOD_NOREPEAT, p.vk)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HOTKEY_ALREADY_REGISTERED)
        throw KeyboardError("The key combination \"" + combination +
                            "\" is already taken by another program; choose another one.");
      throw KeyboardError("The key combination \"" + combination +
                          "\" cannot be registered: " + error_text(err));
    }
    auto it = impl->registrations.find(combination);
    if (it != impl->registrations.end()) UnregisterHotKey(impl->thread->window(), it->second.id);
    impl->registrations[combination] = Impl::Registration{id, std::move(callback)};
  });
}

void Win32Keyboard::remove_hotkey(const std::string& combination) {
  Impl* impl = impl_.get();
  impl_->thread->run([&] {
    std::lock_guard lock(impl->mutex);
    auto it = impl->registrations.find(combination);
    if (it == impl->registrations.end())
      throw HotkeyLookupError("No hotkey is registered as \"" + combination + "\".");
    UnregisterHotKey(impl->thread->window(), it->second.id);
    impl->registrations.erase(it);
  });
}

void Win32Keyboard::release_key(const std::string& name) {
  const auto m = support::hotkey_notation::modifier_named(support::hotkey_notation::normalised(name));
  unsigned vk = 0;
  if (m) {
    vk = win32_modifier(*m).vk;
  } else {
    try {
      vk = key_vk(support::hotkey_notation::normalised(name), name);
    } catch (const KeyboardError&) {
      throw KeyboardError("Cannot release \"" + name + "\": it is not a key name.");
    }
  }
  std::vector<INPUT> inputs{key_input(vk, true)};
  if (vk == VK_LWIN) inputs.push_back(key_input(VK_RWIN, true));
  send_inputs(inputs);
}

std::optional<unsigned long> process_integrity(unsigned long pid, bool& denied) {
  denied = false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) {
    denied = GetLastError() == ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  HANDLE token = nullptr;
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  if (!opened) denied = GetLastError() == ERROR_ACCESS_DENIED;
  CloseHandle(process);
  if (!opened) return std::nullopt;
  std::optional<unsigned long> level;
  DWORD size = 0;
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  if (size && GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
    const DWORD count = *GetSidSubAuthorityCount(label->Label.Sid);
    if (count > 0) level = *GetSidSubAuthority(label->Label.Sid, count - 1);
  }
  CloseHandle(token);
  return level;
}

bool input_blocked(std::optional<unsigned long> ours, std::optional<unsigned long> theirs, bool denied) {
  if (!ours) return false;  // nothing to compare with: let the keys go
  if (theirs) return *theirs > *ours;
  // A program whose token cannot even be read from here runs above this one, unless this one runs
  // elevated itself (then only system processes refuse, and they take no text).
  return denied && *ours < SECURITY_MANDATORY_HIGH_RID;
}

std::string blocked_input_text() {
  return "The window in front runs as administrator, and Windows does not let Wrenfold copy from it or "
         "paste into it. Start Wrenfold as administrator too, or use that program without administrator "
         "rights.";
}

void Win32Keyboard::set_blocked_input_notice(std::function<void(const std::string&)> notice) {
  std::lock_guard lock(impl_->mutex);
  impl_->blocked_notice = std::move(notice);
}

bool Win32Keyboard::wait_key_released(const std::string& key, std::chrono::milliseconds bound) {
  const std::string name = support::hotkey_notation::normalised(key);
  unsigned vk = 0;
  if (const auto m = support::hotkey_notation::modifier_named(name)) {
    vk = win32_modifier(*m).vk;
  } else {
    try {
      vk = key_vk(name, key);
    } catch (const KeyboardError&) {
      throw KeyboardError("Cannot wait for \"" + key + "\": it is not a key name.");
    }
  }
  const auto down = [vk] {
    if (vk == VK_LWIN) return ((GetAsyncKeyState(VK_LWIN) | GetAsyncKeyState(VK_RWIN)) & 0x8000) != 0;
    return (GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (down()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(10);
  }
  return true;
}

std::vector<unsigned> held_modifier_keys() {
  return {VK_LWIN, VK_RWIN, VK_LCONTROL, VK_RCONTROL, VK_LMENU, VK_RMENU, VK_LSHIFT, VK_RSHIFT};
}

namespace {

// Key-ups for every modifier the user still holds (the hotkey's, including a Windows key), so that
// none combines with a synthetic combination: ctrl+c with a held Windows key would be Win+Ctrl+C.
// Before a Windows key goes up an unassigned key goes down and up, so that its release alone does
// not count as a tap of the key (which opens the Start menu).
std::vector<INPUT> release_held_modifiers() {
  std::vector<INPUT> inputs;
  constexpr unsigned kUnassigned = 0xE8;
  const auto held = [](unsigned vk) { return (GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0; };
  if (held(VK_LWIN) || held(VK_RWIN)) {
    inputs.push_back(key_input(kUnassigned, false));
    inputs.push_back(key_input(kUnassigned, true));
  }
  for (unsigned vk : held_modifier_keys())
    if (held(vk)) inputs.push_back(key_input(vk, true));
  return inputs;
}

}  // namespace

void Win32Keyboard::send(const std::string& combination) {
  const Parsed p = parse(combination);
  // Windows drops synthetic keys to a program of a higher integrity level (UIPI) without a word;
  // without this the user would see only "Nothing selected".
  if (HWND front = GetForegroundWindow()) {
    DWORD pid = 0;
    GetWindowThreadProcessId(front, &pid);
    if (pid && pid != GetCurrentProcessId()) {
      bool denied_ours = false, denied_theirs = false;
      const auto ours = process_integrity(GetCurrentProcessId(), denied_ours);
      const auto theirs = process_integrity(pid, denied_theirs);
      if (input_blocked(ours, theirs, denied_theirs)) {
        std::function<void(const std::string&)> notice;
        {
          std::lock_guard lock(impl_->mutex);
          notice = impl_->blocked_notice;
        }
        if (notice) notice(blocked_input_text());
        throw KeyboardError(blocked_input_text());
      }
    }
  }
  std::vector<INPUT> inputs = release_held_modifiers();
  for (const auto& m : p.mods) inputs.push_back(key_input(m.vk, false));
  inputs.push_back(key_input(p.vk, false));
  inputs.push_back(key_input(p.vk, true));
  for (auto it = p.mods.rbegin(); it != p.mods.rend(); ++it) inputs.push_back(key_input(it->vk, true));
  send_inputs(inputs);
}

// Blocks without a time limit until a named key is pressed. The facility thread is refused because
// the hook delivers its result there, and a wait on it would never end.
std::string Win32Keyboard::read_combination() {
  if (impl_->thread->on_thread())
    throw KeyboardError("read_combination cannot wait on the keyboard facility's own thread.");
  Impl* impl = impl_.get();
  std::unique_lock read(impl->read_mutex);  // one reader at a time
  // Cleared before the hook goes in, so a stale result cannot end this read.
  impl->read_result.reset();
  // Released before run, since the hook procedure takes read_mutex on the facility thread; holding
  // it here could leave the two waiting for each other.
  read.unlock();
  impl_->thread->run([impl] {
    // A hook already in place is kept, together with the modifiers it has seen.
    if (Impl::hooked.load() == impl) return;
    // Modifiers pressed before the hook existed send it no key-down, so their present state is
    // read here; 0x8000 is the bit for a key that is down now.
    impl->held = 0;
    if (GetAsyncKeyState(VK_CONTROL) & 0x8000) impl->held |= MOD_CONTROL;
    if (GetAsyncKeyState(VK_MENU) & 0x8000) impl->held |= MOD_ALT;
    if (GetAsyncKeyState(VK_SHIFT) & 0x8000) impl->held |= MOD_SHIFT;
    if ((GetAsyncKeyState(VK_LWIN) | GetAsyncKeyState(VK_RWIN)) & 0x8000) impl->held |= MOD_WIN;
    Impl::hooked = impl;
    impl->hook = SetWindowsHookExW(WH_KEYBOARD_LL, &Impl::hook_proc, GetModuleHandleW(nullptr), 0);
    if (!impl->hook) {
      // Left set, it would make on_message swallow hotkeys for a read that never began.
      Impl::hooked = nullptr;
      throw KeyboardError("Cannot watch the keyboard: " + error_text(GetLastError()));
    }
  });
  read.lock();
  // The predicate covers spurious wakes and a result stored before the wait began.
  impl->read_cv.wait(read, [impl] { return impl->read_result.has_value(); });
  return *impl->read_result;
}

}  // namespace wf::platform::win32
