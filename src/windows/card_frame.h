// SPDX-License-Identifier: GPL-3.0-or-later
// The frame shared by the card windows: placing values into pages, building a page from its files
// under pages/, creating a card window, the window reference of a bridge object, and drag_by.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/toolkit.h"

namespace wf::card_frame {

// Text for HTML markup: & < > " and ' as character references.
std::string html_escape(std::string_view text);
// A script string literal in JSON encoding, with every "<" written as \u003c so that the text can
// never end the page's script element. Invalid UTF-8 becomes U+FFFD.
std::string script_string(std::string_view text);

// Builds a page from its template in pages/: "{{file:NAME}}" becomes the page file NAME (inserted
// as it stands), "{{KEY}}" the entry KEY of `values`, which the caller has escaped for its place.
// One pass: inserted text is never scanned again. Throws std::out_of_range for an unknown key or file.
std::string render_page(const std::string& page, const std::map<std::string, std::string>& values = {});

// A bridge object's reference to its window: empty until the creating task stores the window.
class WindowRef {
 public:
  void set(std::shared_ptr<platform::Window> window);
  std::shared_ptr<platform::Window> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<platform::Window> window_;
};

struct CardSpec {
  std::string title;
  std::string html;
  int width = 0;
  int height = 0;
  std::optional<platform::Point> position;
};

// Whether card windows can open now, as the toolkit of platform::services() answers (a no is
// logged, and the toolkit has told the user why). Ask before anything that leads to a card window,
// off the dispatcher thread.
bool can_open_cards();

// Creates the window (frameless, always on top, transparent, not resizable) through the toolkit of
// platform::services() and stores it in `ref`. Call on the dispatcher thread.
std::shared_ptr<platform::Window> create_card_window(const CardSpec& desc, platform::Bridge bridge,
                                                     WindowRef& ref);

// drag_by(dx, dy): nothing while `ref` is empty; otherwise posts to the dispatcher a task that reads
// the window's position when it runs and moves it by (dx, dy); a failed move is ignored.
void drag_by(const std::shared_ptr<WindowRef>& ref, int dx, int dy);
// The bridge method for drag_by: arguments [dx, dy], no result.
platform::BridgeMethod drag_by_method(std::shared_ptr<WindowRef> ref);

// Destroys the window, ignoring any failure (a window already gone).
void destroy_quietly(const std::shared_ptr<platform::Window>& window);

}  // namespace wf::card_frame
