// Reports of errors that end a thread: kind (the demangled type), message, and a stack trace where
// one is available, written untagged to standard error.
#pragma once
#include <exception>
#include <functional>
#include <string>

namespace wf::error_report {

// The report text for the exception in flight or the given one.
std::string describe(const std::exception_ptr& error);
// Writes the report of the given exception to standard error.
void report(const std::exception_ptr& error);
// Starts a detached thread that runs body; an error that leaves body is reported, then `after`
// runs (whether body ended normally or not).
void start_detached(std::function<void()> body, std::function<void()> after = nullptr);

}  // namespace wf::error_report
