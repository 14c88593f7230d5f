// The log: tagged lines on standard output. Each call writes whole lines at once and flushes.
#pragma once
#include <string_view>

namespace wf::log {

// "[Wrenfold] " + message + line end.
void wrenfold(std::string_view message);
// "[Penmoor] " + message + line end.
void penmoor(std::string_view message);
// The message as it stands (it already carries its tag), on standard output.
void line(std::string_view message);
// Untagged text on standard error (reports of uncaught errors), written as one piece.
void error_text(std::string_view text);

}  // namespace wf::log
