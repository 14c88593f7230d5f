// SPDX-License-Identifier: GPL-3.0-or-later
#include "windows/card_frame.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/services.h"
#include "support/html.h"
#include "support/log.h"
#include "windows/pages.h"
#include "windows/webview_dispatch.h"

namespace wf::card_frame {

// Builds the HTML of a card window from a template and escaped values, opens the window through
// the platform toolkit, and later moves or destroys it. The new window is stored in a WindowRef,
// whose mutex lets bridge calls and dispatcher tasks share it across threads. Moves run as
// dispatcher tasks that fetch the window again, so a call made before it is stored does nothing.
std::string html_escape(std::string_view text) {
  return support::html::escape(text);
}

std::string script_string(std::string_view text) {
  // With the default error handler, dump would throw on invalid UTF-8.
  const std::string json =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string render_page(const std::string& page, const std::map<std::string, std::string>& values) {
  const std::string& tpl = pages::get(page);
  std::string out;
  out.reserve(tpl.size() * 2);
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    std::size_t open = tpl.find("{{", pos);
    if (open == std::string::npos) break;
    std::size_t close = tpl.find("}}", open + 2);
    // An unclosed "{{" is not an error: the rest of the template is copied as it stands after the
    // loop.
    if (close == std::string::npos) break;
    out.append(tpl, pos, open - pos);
    const std::string key = tpl.substr(open + 2, close - open - 2);
    if (key.rfind("file:", 0) == 0) {
      out += pages::get(key.substr(5));
    } else {
      auto it = values.find(key);
      if (it == values.end()) throw std::out_of_range("no page value " + key);
      out += it->second;
    }
    pos = close + 2;
  }
  out.append(tpl, pos, std::string::npos);
  return out;
}

void WindowRef::set(std::shared_ptr<platform::Window> window) {
  std::lock_guard lock(mutex_);
  window_ = std::move(window);
}

// The returned copy shares ownership, so the window object outlives the lock even if set replaces
// it.
std::shared_ptr<platform::Window> WindowRef::get() const {
  std::lock_guard lock(mutex_);
  return window_;
}

bool can_open_cards() {
  const auto& toolkit = platform::services().toolkit;
  // Without a toolkit there is nothing to ask: creating the window reports that.
  if (!toolkit || toolkit->can_show_pages()) return true;
  support::log::wrenfold("The card windows cannot open.");
  return false;
}

std::shared_ptr<platform::Window> create_card_window(const CardSpec& desc, platform::Bridge bridge,
                                                     WindowRef& ref) {
  platform::WindowSpec ws;
  ws.title = desc.title;
  ws.html = desc.html;
  ws.width = desc.width;
  ws.height = desc.height;
  ws.position = desc.position;
  ws.frameless = true;
  ws.on_top = true;
  ws.transparent = true;
  ws.fixed_size = true;
  auto window = platform::services().toolkit->create_window(ws, std::move(bridge));
  ref.set(window);
  return window;
}

void drag_by(const std::shared_ptr<WindowRef>& ref, int dx, int dy) {
  if (!ref || !ref->get()) return;
  webview_dispatch::run([ref, dx, dy] {
    auto window = ref->get();
    if (!window) return;
    try {
      // Reading the position here lets queued drags add up: from x = 100, two drags of 5 end at
      // 110.
      platform::Point p = window->position();
      window->move({p.x + dx, p.y + dy});
    } catch (const std::exception&) {
      // The window went away meanwhile: nothing to move.
    }
  });
}

platform::BridgeMethod drag_by_method(std::shared_ptr<WindowRef> ref) {
  return [ref = std::move(ref)](const nlohmann::json& args) -> nlohmann::json {
    // Rounds to the nearest whole number, 2.6 to 3; a missing or non-numeric argument throws
    // before anything is posted.
    auto whole = [&](std::size_t i) { return static_cast<int>(std::lround(args.at(i).get<double>())); };
    drag_by(ref, whole(0), whole(1));
    return nullptr;
  };
}

void destroy_quietly(const std::shared_ptr<platform::Window>& window) {
  if (!window) return;
  try {
    window->destroy();
  } catch (const std::exception&) {
    // Already gone.
  }
}

}  // namespace wf::card_frame
