// SPDX-License-Identifier: GPL-3.0-or-later
// Throw-site stack traces with glibc and libstdc++: every throw passes through a hook that records
// the stack in the table of throw sites (support/throw_sites.h); the debug information
// (libbacktrace, when linked) gives function, file and line for each frame.
#include "platform/trace_capture.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "support/throw_sites.h"

#if WRENFOLD_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

#if defined(__GLIBCXX__)
#define WF_THROW_TRACES 1
#include <dlfcn.h>
#include <execinfo.h>
#endif

#if WF_THROW_TRACES
namespace {

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow original_cxa_throw() {
  static const CxaThrow original = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return original;
}

}  // namespace

// Every throw passes through here on its way to the C++ runtime: the stack is recorded beside the
// object, then the runtime's own routine takes over.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  using wf::support::ThrowSite;
  void* frames[ThrowSite::kMaxFrames];
  const int depth = ::backtrace(frames, ThrowSite::kMaxFrames);
  destructor = wf::support::record_throw_site(object, destructor, frames, depth);
  CxaThrow original = original_cxa_throw();
  if (!original) std::abort();
  original(object, type, destructor);
  std::abort();  // not reached: the runtime's routine never returns
}
}  // namespace __cxxabiv1
#endif

namespace wf::platform {
namespace {

#if WF_THROW_TRACES
// Function names: only symbols in the C++ encoding are decoded ("f" stays "f", not "float").
std::string function_name(const char* name) {
  if (!std::string_view(name).starts_with("_Z")) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// backtrace_symbols gives "module(symbol+offset) [address]"; the symbol is shown demangled.
std::string readable_frame(std::string_view frame) {
  auto open = frame.find('(');
  auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
    return std::string(frame);
  std::string symbol(frame.substr(open + 1, plus - open - 1));
  return std::string(frame.substr(0, open + 1)) + function_name(symbol.c_str()) +
         std::string(frame.substr(plus));
}

#if WRENFOLD_HAVE_LIBBACKTRACE
// The reader of the program's debug information; made once, kept for the life of the process.
backtrace_state* debug_info() {
  static backtrace_state* const state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// The lines for one return address: its function, file and line, inlined calls first.
std::vector<std::string> source_lines(std::uintptr_t pc) {
  std::vector<std::string> lines;
  auto on_frame = [](void* data, std::uintptr_t, const char* file, int line, const char* function) -> int {
    if (!function) return 0;
    std::string text = function_name(function);
    if (file) text += " at " + std::string(file) + ":" + std::to_string(line);
    static_cast<std::vector<std::string>*>(data)->push_back(std::move(text));
    return 0;
  };
  if (backtrace_state* state = debug_info())
    backtrace_pcinfo(
        state, pc, on_frame, [](void*, const char*, int) {}, &lines);
  return lines;
}
#endif
#endif

}  // namespace

std::string throw_trace(const void* object) {
#if WF_THROW_TRACES
  const std::optional<support::ThrowSite> found = support::throw_sites().find(object);
  if (!found) return {};
  const support::ThrowSite& site = *found;
  // Frame 0 is the throw hook itself.
  if (site.depth <= 1) return {};
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(site.frames, site.depth),
                                                       &std::free);
  std::string out = "Stack trace at the throw (most recent call first):\n";
  int n = 0;
  for (int i = 1; i < site.depth; ++i) {
    std::vector<std::string> lines;
#if WRENFOLD_HAVE_LIBBACKTRACE
    // A return address points behind its call; one byte back lies within it.
    lines = source_lines(reinterpret_cast<std::uintptr_t>(site.frames[i]) - 1);
#endif
    if (lines.empty()) lines.push_back(symbols ? readable_frame(symbols.get()[i]) : "??");
    for (const auto& line : lines) out += "  #" + std::to_string(n++) + " " + line + "\n";
  }
  return out;
#else
  (void)object;
  return {};
#endif
}

}  // namespace wf::platform
