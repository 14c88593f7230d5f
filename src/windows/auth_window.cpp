// SPDX-License-Identifier: GPL-3.0-or-later
#include "windows/auth_window.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "account/auth.h"
#include "account/backend_launcher.h"
#include "account/errors.h"
#include "platform/services.h"
#include "windows/card_frame.h"
#include "windows/webview_dispatch.h"

namespace wf::auth_window {
namespace {

using nlohmann::json;

constexpr const char* kTitle = "Wrenfold — Sign in";
constexpr int kWidth = 400;
constexpr int kHeight = 440;
constexpr const char* kUnreachable = "Could not reach the server. Check your connection.";

// The sign-in window's bridge object.
struct AuthApi {
  // Made before the window exists, because the bridge needs it and the window is created with the
  // bridge; create_card_window fills it.
  std::shared_ptr<card_frame::WindowRef> window = std::make_shared<card_frame::WindowRef>();
  std::function<void()> on_success;
  std::function<void()> on_cancel;
  bool done = false;  // read and written on the dispatcher thread only
};

// Runs a service call and turns its failures into the page's failure record.
template <class Call>
json answer(Call call) {
  try {
    return call();
  } catch (const AuthError& e) {
    return json{{"ok", false}, {"error", e.what()}};
  } catch (const std::exception&) {
    return json{{"ok", false}, {"error", backend_launcher::no_connection_text(kUnreachable)}};
  }
}

// Dispatcher task after a sign-in (or a sign-up with a session): settle true, close the window.
// A failure to destroy it reaches the dispatcher, which logs it.
void post_finish(const std::shared_ptr<AuthApi>& api) {
  // Bridge calls post this instead of touching the flag themselves. If close ran first, the result
  // stays false, but the window is still destroyed.
  webview_dispatch::run([api] {
    if (!api->done) {
      api->done = true;
      api->on_success();
    }
    if (auto w = api->window->get()) w->destroy();
  });
}

// Throws on a missing or non-text argument; the callers run it inside answer, so the page gets a
// failure record.
std::string arg(const json& args, std::size_t i) {
  return args.at(i).get<std::string>();
}

platform::Bridge make_bridge(const std::shared_ptr<AuthApi>& api) {
  platform::Bridge b;
  b["drag_by"] = card_frame::drag_by_method(api->window);
  b["close"] = [api](const json&) -> json {
    webview_dispatch::run([api] {
      if (!api->done) {
        api->done = true;
        api->on_cancel();
      }
      card_frame::destroy_quietly(api->window->get());
    });
    return nullptr;
  };
  b["sign_in"] = [api](const json& args) {
    return answer([&] {
      auth::sign_in(arg(args, 0), arg(args, 1));
      post_finish(api);
      return json{{"ok", true}};
    });
  };
  b["sign_up"] = [api](const json& args) {
    return answer([&] {
      json reply = auth::sign_up(arg(args, 0), arg(args, 1));
      // A reply without a non-empty text token, such as {"access_token": ""} or a null token,
      // means that the address must be confirmed first. Nothing is posted then, so the window
      // stays open.
      const bool has_session = reply.is_object() && reply.contains("access_token") &&
                               reply["access_token"].is_string() &&
                               !reply["access_token"].get<std::string>().empty();
      if (!has_session) return json{{"ok", true}, {"needsConfirmation", true}};
      post_finish(api);
      return json{{"ok", true}, {"needsConfirmation", false}};
    });
  };
  b["request_password_reset"] = [](const json& args) {
    return answer([&] {
      auth::request_password_reset(arg(args, 0));
      return json{{"ok", true}};
    });
  };
  return b;
}

std::string render_html() {
  // No account was ever used here: the window opens on creating one.
  const char* mode = auth::signed_in_before() ? "signin" : "signup";
  return card_frame::render_page("signin.html", {{"initial_mode", card_frame::script_string(mode)}});
}

}  // namespace

bool show_sign_in() {
  if (!card_frame::can_open_cards()) return false;
  return webview_dispatch::run_and_wait_for<bool>([](const webview_dispatch::SetValue<bool>& set_result) {
           auto api = std::make_shared<AuthApi>();
           api->on_success = [set_result] { set_result(true); };
           api->on_cancel = [set_result] { set_result(false); };
           auto window = card_frame::create_card_window(
               {kTitle, render_html(), kWidth, kHeight, std::nullopt}, make_bridge(api), *api->window);
           window->on_closed([set_result] {
             // A session check that cannot reach the service counts as not signed in.
             bool signed_in = false;
             try {
               signed_in = auth::is_signed_in();
             } catch (const std::exception&) {
             }
             set_result(signed_in);
           });
         })
      .value_or(false);
}

}  // namespace wf::auth_window
