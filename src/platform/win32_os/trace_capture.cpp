// SPDX-License-Identifier: GPL-3.0-or-later
// Throw-site stack traces on Windows: the linker sends every throw through __wrap___cxa_throw
// (-Wl,--wrap=__cxa_throw), which walks the stack with the unwind tables and records the return
// addresses in the table of throw sites (support/throw_sites.h). mingw's debug information is not
// readable by the system's symbol handler, so frames name the module and the offset in it
// ("wrenfold.exe+0x1a2b3"), which `addr2line -e wrenfold.exe` turns into function, file and line.
#include "platform/trace_capture.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <typeinfo>

#include "platform/win32_os/win32_text.h"
#include "support/throw_sites.h"

namespace {

// Frames walked at each throw.
constexpr int kMaxFrames = 48;
static_assert(kMaxFrames <= wf::support::ThrowSite::kMaxFrames);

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

}  // namespace

extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  void* frames[kMaxFrames];
  const int depth = walk_stack(frames, kMaxFrames);
  destructor = wf::support::record_throw_site(object, destructor, frames, depth);
  __real___cxa_throw(object, type, destructor);
}
}

namespace wf::platform {

std::string throw_trace(const void* exception_object) {
  const std::optional<support::ThrowSite> found = support::throw_sites().find(exception_object);
  if (!found) return {};
  const support::ThrowSite& site = *found;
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
