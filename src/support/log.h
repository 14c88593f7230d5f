// SPDX-License-Identifier: GPL-3.0-or-later
// The log: tagged lines on standard output. Each call writes whole lines at once and flushes.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

namespace wf::support::log {

// "[Wrenfold] " + message + line end.
void wrenfold(std::string_view message);
// "[Penmoor] " + message + line end.
void penmoor(std::string_view message);
// The message as it stands (it already carries its tag), on standard output.
void line(std::string_view message);
// Untagged text on standard error (reports of uncaught errors), written as one piece.
void error_text(std::string_view text);

// Bounds a log file behind the streams: once `limit` bytes have been written through this helper
// (counting `written` already in the file), `rotate` is called under the log's own lock before the
// next write, and the count starts again. An empty `rotate` ends the bound.
void set_size_limit(std::uintmax_t limit, std::uintmax_t written, std::function<void()> rotate);

}  // namespace wf::support::log
