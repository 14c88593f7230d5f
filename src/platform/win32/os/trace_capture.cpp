// Throw-site stack traces on Windows: the linker sends every throw through __wrap___cxa_throw
// (-Wl,--wrap=__cxa_throw), which walks the stack with the unwind tables and records the return
// addresses beside the exception object. mingw's debug information is not readable by the system's
// symbol handler, so frames name the module and the offset in it ("wrenfold.exe+0x1a2b3"), which
// `addr2line -e wrenfold.exe` turns into function, file and line.
#include "platform/trace_capture.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <typeinfo>

#include "platform/win32/win32_text.h"

namespace {

struct ThrowSite {
  static constexpr int kMaxFrames = 48;
  const void* object = nullptr;  // null: a free slot
  void (*destructor)(void*) = nullptr;
  void* frames[kMaxFrames];
  int depth = 0;
};

constexpr int kMaxSites = 64;
std::mutex g_sites_mutex;
ThrowSite g_sites[kMaxSites];

// Return addresses of the calling thread, innermost first; no memory is allocated.
int walk_stack(void** frames, int max) {
  CONTEXT context{};
  RtlCaptureContext(&context);
  int n = 0;
  for (int depth = 0; depth < max + 64 && n < max; ++depth) {
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (!fn) {
      // A leaf function: its return address is on top of the stack.
      context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
      context.Rsp += 8;
    } else {
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, fn, &context, &handler_data, &establisher,
                       nullptr);
    }
    if (context.Rip == 0) break;
    frames[n++] = reinterpret_cast<void*>(context.Rip);
  }
  return n;
}

void forget_site(void* object) {
  void (*destructor)(void*) = nullptr;
  {
    std::lock_guard lock(g_sites_mutex);
    for (auto& site : g_sites) {
      if (site.object == object) {
        destructor = site.destructor;
        site.object = nullptr;
        break;
      }
    }
  }
  if (destructor) destructor(object);
}

}  // namespace

extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  void* frames[ThrowSite::kMaxFrames];
  const int depth = walk_stack(frames, ThrowSite::kMaxFrames);
  {
    std::lock_guard lock(g_sites_mutex);
    for (auto& site : g_sites) {
      if (site.object) continue;
      site.object = object;
      site.destructor = destructor;
      std::copy(frames, frames + depth, site.frames);
      site.depth = depth;
      destructor = &forget_site;
      break;
    }
  }
  __real___cxa_throw(object, type, destructor);
}
}

namespace wf::platform {

std::string throw_trace(const void* exception_object) {
  ThrowSite site;
  {
    std::lock_guard lock(g_sites_mutex);
    auto it = std::find_if(std::begin(g_sites), std::end(g_sites),
                           [&](const ThrowSite& s) { return s.object && s.object == exception_object; });
    if (it == std::end(g_sites)) return {};
    site = *it;
  }
  if (site.depth <= 1) return {};
  std::string out = "Stack trace at the throw (most recent call first):\n";
  // The first frame is the hook itself.
  for (int i = 1; i < site.depth; ++i) {
    HMODULE module = nullptr;
    std::string name = "??";
    auto address = reinterpret_cast<std::uintptr_t>(site.frames[i]);
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(site.frames[i]), &module) &&
        module) {
      wchar_t path[MAX_PATH] = {0};
      GetModuleFileNameW(module, path, MAX_PATH);
      std::wstring p = path;
      name = win32::narrow(p.substr(p.find_last_of(L"\\/") + 1));
      address -= reinterpret_cast<std::uintptr_t>(module);
    }
    char line[128];
    std::snprintf(line, sizeof line, "  #%d %s+0x%llx\n", i - 1, name.c_str(),
                  static_cast<unsigned long long>(address));
    out += line;
  }
  return out;
}

}  // namespace wf::platform
