// SPDX-License-Identifier: GPL-3.0-or-later
// The card window pages (HTML, CSS and script under src/windows/pages/), embedded at build time.
#pragma once
#include <string>

namespace wf::pages {
// The content of one page file, by its file name ("signin.html"). Throws std::out_of_range.
const std::string& get(const std::string& name);
}  // namespace wf::pages
