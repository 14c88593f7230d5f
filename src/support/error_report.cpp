// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/error_report.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "platform/trace_capture.h"
#include "support/log.h"

namespace wf::support::error_report {
namespace {

// A type's name as the compiler encodes it ("N2wf12NetworkErrorE").
std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string describe(const std::exception_ptr& given) {
  // A null argument means the exception being handled by the caller, if there is one.
  std::exception_ptr error = given ? given : std::current_exception();
  if (!error) return "Uncaught error (none in flight)\n";
  std::string kind = "unknown";
  std::string message;
  const void* object = nullptr;  // the thrown object, when it is a std::exception
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // Works for a thrown object of any type, but only inside a handler, which is why the error is
    // rethrown first. A thrown int gives the kind "int" and no message.
    if (const std::type_info* type = abi::__cxa_current_exception_type()) kind = demangle(type->name());
    try {
      throw;
    } catch (const std::exception& e) {
      message = e.what();
      // Casting to void pointer gives the address of the complete object, which can differ from &e
      // when std::exception is not its first base.
      object = dynamic_cast<const void*>(&e);
    } catch (...) {
    }
  }
  std::string text = "Uncaught error in thread " + [] {
    std::ostringstream id;
    // Names the thread that calls describe, so call it on the thread that failed.
    id << std::this_thread::get_id();
    return id.str();
  }() + "\n";
  text += message.empty() ? kind + "\n" : kind + ": " + message + "\n";
  if (object) text += platform::throw_trace(object);
  return text;
}

void report(const std::exception_ptr& error) {
  support::log::error_text(describe(error));
}

}  // namespace wf::support::error_report
