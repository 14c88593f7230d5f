#include "shell/error_report.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <typeinfo>

#include "platform/log.h"

namespace {

// The stack at the most recent throw on this thread, caught by the throw hook below so that a
// report made after unwinding still shows where the error came from.
struct ThrowSite {
  static constexpr int kMaxFrames = 64;
  const std::type_info* type = nullptr;
  void* frames[kMaxFrames];
  int depth = 0;
};

thread_local ThrowSite t_last_throw;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow original_cxa_throw() {
  static const CxaThrow original = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return original;
}

}  // namespace

// Every throw passes through here on its way to the C++ runtime: the stack is recorded (no memory is
// allocated, so this also holds for std::bad_alloc), then the runtime's own routine takes over.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  ThrowSite& site = t_last_throw;
  site.type = type;
  site.depth = ::backtrace(site.frames, ThrowSite::kMaxFrames);
  CxaThrow original = original_cxa_throw();
  if (!original) std::abort();
  original(object, type, destructor);
  std::abort();  // not reached: the runtime's routine never returns
}
}  // namespace __cxxabiv1

namespace wf::error_report {
namespace {

std::string demangle(const char* name) {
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
  return std::string(frame.substr(0, open + 1)) + demangle(symbol.c_str()) + std::string(frame.substr(plus));
}

std::string stack_trace(const ThrowSite& site) {
  // Frame 0 is the throw hook itself.
  if (site.depth <= 1) return {};
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(site.frames, site.depth),
                                                       &std::free);
  if (!symbols) return {};
  std::string out = "Stack trace at the throw (most recent call first):\n";
  for (int i = 1; i < site.depth; ++i) {
    out += "  #" + std::to_string(i - 1) + " " + readable_frame(symbols.get()[i]) + "\n";
  }
  return out;
}

}  // namespace

std::string describe(const std::exception_ptr& given) {
  std::exception_ptr error = given ? given : std::current_exception();
  if (!error) return "Uncaught error (none in flight)\n";
  std::string kind = "unknown";
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (...) {
    if (const std::type_info* type = abi::__cxa_current_exception_type()) kind = demangle(type->name());
    try {
      throw;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  std::string text = "Uncaught error in thread " + [] {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str();
  }() + "\n";
  text += message.empty() ? kind + "\n" : kind + ": " + message + "\n";
  const ThrowSite& site = t_last_throw;
  if (site.type && *site.type == *error.__cxa_exception_type()) text += stack_trace(site);
  return text;
}

void report(const std::exception_ptr& error) {
  log::error_text(describe(error));
}

void start_detached(std::function<void()> body, std::function<void()> after) {
  std::thread([body = std::move(body), after = std::move(after)] {
    try {
      if (body) body();
    } catch (...) {
      report(std::current_exception());
    }
    if (after) {
      try {
        after();
      } catch (...) {
        report(std::current_exception());
      }
    }
  }).detach();
}

}  // namespace wf::error_report
