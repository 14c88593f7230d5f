// SPDX-License-Identifier: GPL-3.0-or-later
// Reports of errors that end a thread: kind (the demangled type), message, and the stack trace
// recorded at the throw where the platform records one, written untagged to standard error.
#pragma once
#include <exception>
#include <string>

namespace wf::support::error_report {

// The report text for the exception in flight or the given one.
std::string describe(const std::exception_ptr& error);
// Writes the report of the given exception to standard error.
void report(const std::exception_ptr& error);

}  // namespace wf::support::error_report
