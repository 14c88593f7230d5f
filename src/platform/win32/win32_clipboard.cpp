// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win32/win32_clipboard.h"

#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/win32/win32_thread.h"
#include "platform/win32_os/win32_text.h"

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

HGLOBAL make_global(const void* data, std::size_t bytes) {
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, bytes ? bytes : 1);
  if (!g) return nullptr;
  if (bytes) {
    void* p = GlobalLock(g);
    if (!p) {
      GlobalFree(g);
      return nullptr;
    }
    std::memcpy(p, data, bytes);
    GlobalUnlock(g);
  }
  return g;
}

// Sets a format from bytes; false when the clipboard does not take it.
bool set_bytes(UINT format, const void* data, std::size_t bytes) {
  HGLOBAL g = make_global(data, bytes);
  if (!g) return false;
  if (SetClipboardData(format, g)) return true;
  GlobalFree(g);
  return false;
}

// Marks what is on the clipboard now as Wrenfold's own passing text: clipboard history (Win+V),
// cloud clipboard sync and clipboard monitors leave it out.
void mark_transient() {
  const DWORD no = 0;
  for (const auto& name : transient_format_names())
    if (UINT f = RegisterClipboardFormatW(name.c_str())) set_bytes(f, &no, sizeof no);
}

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
    mark_transient();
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

// ---------------------------------------------------------------- content in every format

std::vector<std::wstring> transient_format_names() {
  return {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
          L"CanUploadToCloudClipboard"};
}

SavedFormatKind saved_format_kind(unsigned format) {
  switch (format) {
    // Handles of GDI objects, or memory holding one: their bytes mean nothing once the handle is
    // gone. Windows synthesises CF_BITMAP from CF_DIB and CF_DIBV5, which are kept.
    case CF_BITMAP:
    case CF_PALETTE:
    case CF_METAFILEPICT:
    case CF_DSPBITMAP:
    case CF_DSPMETAFILEPICT:
    case CF_DSPENHMETAFILE:
    case CF_OWNERDISPLAY:
      return SavedFormatKind::skipped;
    case CF_ENHMETAFILE:
      return SavedFormatKind::enhanced_metafile;
    default:
      break;
  }
  // Private handles (their owner frees them) and GDI objects by number.
  if (format >= CF_PRIVATEFIRST && format <= CF_GDIOBJLAST) return SavedFormatKind::skipped;
  return SavedFormatKind::memory;
}

namespace {

constexpr std::size_t kContentLimit = 32u << 20;
constexpr auto kContentBound = std::chrono::seconds(3);

struct SavedFormat {
  UINT id = 0;
  std::wstring name;  // registered formats: their name (ids are per session)
  SavedFormatKind kind = SavedFormatKind::memory;
  std::string bytes;
};

struct SavedContent : ClipboardContent {
  std::vector<SavedFormat> formats;
};

std::optional<std::string> format_bytes(UINT format, SavedFormatKind kind) {
  HANDLE h = GetClipboardData(format);
  if (!h) return std::nullopt;
  if (kind == SavedFormatKind::enhanced_metafile) {
    auto emf = static_cast<HENHMETAFILE>(h);
    const UINT n = GetEnhMetaFileBits(emf, 0, nullptr);
    if (n == 0 || n > kContentLimit) return std::nullopt;
    std::string bytes(n, '\0');
    if (GetEnhMetaFileBits(emf, n, reinterpret_cast<BYTE*>(bytes.data())) != n) return std::nullopt;
    return bytes;
  }
  const SIZE_T n = GlobalSize(h);
  if (n > kContentLimit) return std::nullopt;
  const void* p = GlobalLock(h);
  if (!p) return n == 0 ? std::optional<std::string>(std::string()) : std::nullopt;
  std::string bytes(static_cast<const char*>(p), n);
  GlobalUnlock(h);
  return bytes;
}

// Puts every kept format on the opened, emptied clipboard; false when the first one is refused.
bool put_formats(const SavedContent& saved) {
  bool any = false;
  for (const auto& f : saved.formats) {
    const UINT id = f.name.empty() ? f.id : RegisterClipboardFormatW(f.name.c_str());
    if (!id) continue;
    bool ok = false;
    if (f.kind == SavedFormatKind::enhanced_metafile) {
      if (HENHMETAFILE emf = SetEnhMetaFileBits(static_cast<UINT>(f.bytes.size()),
                                                reinterpret_cast<const BYTE*>(f.bytes.data()))) {
        ok = SetClipboardData(id, emf) != nullptr;
        if (!ok) DeleteEnhMetaFile(emf);
      }
    } else {
      ok = set_bytes(id, f.bytes.data(), f.bytes.size());
    }
    if (!ok && !any) return false;
    any = any || ok;
  }
  return any;
}

}  // namespace

std::shared_ptr<const ClipboardContent> Win32Clipboard::save_content() {
  try {
    if (!open_clipboard(nullptr)) return nullptr;
    Closer closer;
    auto saved = std::make_shared<SavedContent>();
    const auto deadline = SteadyClock::now() + kContentBound;
    std::size_t total = 0;
    // Each format is fetched once (an owner rendering on request may be slow): stop at the bound.
    for (UINT f = EnumClipboardFormats(0); f != 0 && SteadyClock::now() < deadline;
         f = EnumClipboardFormats(f)) {
      const SavedFormatKind kind = saved_format_kind(f);
      if (kind == SavedFormatKind::skipped) continue;
      SavedFormat format{f, {}, kind, {}};
      if (f >= 0xC000) {
        wchar_t name[256];
        const int n = GetClipboardFormatNameW(f, name, 256);
        if (n <= 0) continue;
        format.name.assign(name, static_cast<std::size_t>(n));
      }
      auto bytes = format_bytes(f, kind);
      if (!bytes || total + bytes->size() > kContentLimit) continue;
      total += bytes->size();
      format.bytes = std::move(*bytes);
      saved->formats.push_back(std::move(format));
    }
    if (saved->formats.empty()) return nullptr;
    return saved;
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool Win32Clipboard::restore_content(const ClipboardContent& content) {
  const auto* saved = dynamic_cast<const SavedContent*>(&content);
  if (!saved || saved->formats.empty()) return false;
  State* s = state_.get();
  {
    std::lock_guard lock(s->mutex);
    s->offered.clear();
    ++s->written;
  }
  // Without an owner the content is the clipboard's own and outlives Wrenfold (a window's content
  // goes with it on some hosts). Where the system refuses data without an owner, the clipboard's
  // window takes it; data placed (not offered) stays after its owner ends on Windows.
  if (open_clipboard(nullptr)) {
    Closer closer;
    if (EmptyClipboard() && put_formats(*saved)) return true;
  }
  bool ok = false;
  s->thread->run([&] {
    HWND hwnd = s->thread->window();
    if (!open_clipboard(hwnd)) return;
    Closer closer;
    ok = EmptyClipboard() && put_formats(*saved);
    std::lock_guard lock(s->mutex);
    s->owner = false;
  });
  return ok;
}

}  // namespace wf::platform::win32
