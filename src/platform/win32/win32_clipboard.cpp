#include "platform/win32/win32_clipboard.h"

#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"

namespace wf::platform::win32 {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kManagerGrace = std::chrono::milliseconds(25);
constexpr int kOpenAttempts = 25;
// A text nobody has asked for by then is put on the clipboard for real, so it outlives this program
// (a delayed format dies with its owner). Longer than the paste-back's wait for the served signal.
constexpr UINT kRenderItselfMs = 3000;
constexpr UINT_PTR kRenderTimer = 1;
constexpr auto kOpenPause = std::chrono::milliseconds(10);

// Opens the clipboard for `owner` (null: no owner), trying again while another program holds it.
bool open_clipboard(HWND owner) {
  for (int i = 0; i < kOpenAttempts; ++i) {
    if (OpenClipboard(owner)) return true;
    std::this_thread::sleep_for(kOpenPause);
  }
  return false;
}

struct Closer {
  ~Closer() { CloseClipboard(); }
};

HGLOBAL make_text_global(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!g) return nullptr;
  void* p = GlobalLock(g);
  std::memcpy(p, text.c_str(), bytes);
  GlobalUnlock(g);
  return g;
}

}  // namespace

struct Win32Clipboard::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::wstring offered;  // the text of the last write, rendered on request
  bool owner = false;    // our window still owns the clipboard
  std::uint64_t written = 0;
  std::uint64_t served = 0;
  SteadyClock::time_point written_at;
  std::unique_ptr<MessageThread> thread;

  bool on_message(HWND hwnd, UINT msg, WPARAM wp, LPARAM, LRESULT& result) {
    result = 0;
    switch (msg) {
      case WM_RENDERFORMAT: {
        if (wp != CF_UNICODETEXT) return true;
        std::wstring text;
        {
          std::lock_guard lock(mutex);
          text = offered;
          if (SteadyClock::now() - written_at >= kManagerGrace) served = written;
        }
        cv.notify_all();
        if (HGLOBAL g = make_text_global(text); g && !SetClipboardData(CF_UNICODETEXT, g)) GlobalFree(g);
        return true;
      }
      case WM_TIMER: {
        if (wp != kRenderTimer) return false;
        KillTimer(hwnd, kRenderTimer);
        std::wstring text;
        {
          std::lock_guard lock(mutex);
          if (!owner || offered.empty()) return true;
          text = offered;
        }
        if (!OpenClipboard(hwnd)) return true;
        Closer closer;
        // Still ours and still waiting: render it now (replacing the delayed format).
        if (GetClipboardOwner() == hwnd && IsClipboardFormatAvailable(CF_UNICODETEXT))
          if (HGLOBAL g = make_text_global(text); g && !SetClipboardData(CF_UNICODETEXT, g)) GlobalFree(g);
        return true;
      }
      case WM_RENDERALLFORMATS: {
        // The window goes away while it still offers text: put the text itself on the clipboard.
        if (!OpenClipboard(hwnd)) return true;
        Closer closer;
        if (GetClipboardOwner() != hwnd) return true;
        std::wstring text;
        {
          std::lock_guard lock(mutex);
          text = offered;
        }
        if (HGLOBAL g = make_text_global(text); g && !SetClipboardData(CF_UNICODETEXT, g)) GlobalFree(g);
        return true;
      }
      case WM_DESTROYCLIPBOARD: {
        std::lock_guard lock(mutex);
        owner = false;
        return true;
      }
      default:
        return false;
    }
  }
};

Win32Clipboard::Win32Clipboard() : state_(std::make_shared<State>()) {
  try {
    State* s = state_.get();
    state_->thread = std::make_unique<MessageThread>(
        L"clipboard",
        [s](HWND h, UINT m, WPARAM w, LPARAM l, LRESULT& r) { return s->on_message(h, m, w, l, r); });
  } catch (const std::exception& e) {
    throw ClipboardError(std::string("The clipboard cannot be used: ") + e.what());
  }
}

Win32Clipboard::~Win32Clipboard() = default;

std::string Win32Clipboard::read_text() {
  if (!open_clipboard(nullptr)) throw ClipboardError("The clipboard is held by another program.");
  Closer closer;
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (!data) return {};
  const auto* p = static_cast<const wchar_t*>(GlobalLock(data));
  if (!p) return {};
  const std::size_t max_chars = GlobalSize(data) / sizeof(wchar_t);
  std::size_t n = 0;
  while (n < max_chars && p[n] != L'\0') ++n;
  std::string text = narrow(std::wstring_view(p, n));
  GlobalUnlock(data);
  return text;
}

void Win32Clipboard::write_text(const std::string& text) {
  const std::wstring wide = widen(text);
  State* s = state_.get();
  s->thread->run([&] {
    HWND hwnd = s->thread->window();
    if (!open_clipboard(hwnd)) throw ClipboardError("The clipboard is held by another program.");
    Closer closer;
    if (!EmptyClipboard())
      throw ClipboardError("The clipboard cannot be emptied: " + error_text(GetLastError()));
    {
      std::lock_guard lock(s->mutex);
      s->offered = wide;
      s->owner = true;
      ++s->written;
      s->written_at = SteadyClock::now();
    }
    if (wide.empty()) return;  // no text at all: the next read gives ""
    SetTimer(hwnd, kRenderTimer, kRenderItselfMs, nullptr);
    // Delayed rendering: the text is handed over when a program asks for it.
    if (!SetClipboardData(CF_UNICODETEXT, nullptr) && GetLastError() != ERROR_SUCCESS) {
      // Some hosts refuse delayed rendering; then the text goes on the clipboard at once.
      HGLOBAL g = make_text_global(wide);
      if (!g || !SetClipboardData(CF_UNICODETEXT, g)) {
        if (g) GlobalFree(g);
        throw ClipboardError("The clipboard does not take the text: " + error_text(GetLastError()));
      }
    }
  });
}

bool Win32Clipboard::wait_until_served(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, bound,
                             [&] { return state_->written > 0 && state_->served >= state_->written; });
}

}  // namespace wf::platform::win32
