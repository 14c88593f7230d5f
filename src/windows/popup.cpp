#include "windows/popup.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "correction/word_diff.h"
#include "platform/services.h"
#include "platform/threads.h"
#include "shell/webview_dispatch.h"
#include "voice/voice.h"
#include "windows/card_frame.h"

namespace wf::popup {
namespace {

std::mutex g_notice_mutex;
std::function<void(const voice::NoAudioDevice&)> g_missing_audio_notice;

std::function<void(const voice::NoAudioDevice&)> missing_audio_notice() {
  std::lock_guard lock(g_notice_mutex);
  return g_missing_audio_notice;
}

using nlohmann::json;

constexpr const char* kTitle = "Wrenfold — Correction";
constexpr int kWidth = 460;
constexpr int kHeight = 280;
constexpr int kMargin = 24;
constexpr int kFallbackScreenWidth = 1920;

int first_screen_width() {
  try {
    auto screens = platform::services().toolkit->screens();
    if (!screens.empty() && screens.front().width > 0) return screens.front().width;
  } catch (const std::exception&) {
  }
  return kFallbackScreenWidth;
}

}  // namespace

std::string _render_html(const std::string& original, const std::string& corrected) {
  return card_frame::render_page("popup.html", {{"diff", word_diff::_render_diff_html(original, corrected)},
                                                {"corrected", card_frame::script_string(corrected)}});
}

void prepare() {
  if (auto toolkit = platform::services().toolkit) toolkit->prepare(_render_html("Wrenfold", "Wrenfold"));
}

bool show_confirmation(const std::string& original, const std::string& corrected) {
  auto holder = std::make_shared<card_frame::WindowRef>();
  return webview_dispatch::run_and_wait_for<bool>(
             [holder, original, corrected](const webview_dispatch::SetValue<bool>& set_result) {
               auto finish = [holder, set_result](bool decision) {
                 set_result(decision);
                 if (auto w = holder->get()) webview_dispatch::run([w] { card_frame::destroy_quietly(w); });
               };
               platform::Bridge bridge;
               bridge["accept"] = [finish](const json&) -> json {
                 finish(true);
                 return nullptr;
               };
               bridge["reject"] = [finish](const json&) -> json {
                 finish(false);
                 return nullptr;
               };
               bridge["speak"] = [](const json& args) -> json {
                 std::string text = args.at(0).get<std::string>();
                 threads::start_detached([text] {
                   try {
                     voice::speak(text);
                   } catch (const voice::NoAudioDevice& e) {
                     // Not a fault of the program: the user is told, and the popup stays usable.
                     if (auto notice = missing_audio_notice()) notice(e);
                   }
                 });
                 return nullptr;
               };
               bridge["drag_by"] = card_frame::drag_by_method(holder);

               const int width = first_screen_width();
               platform::Point position{std::max(0, width - kWidth - kMargin), kMargin};
               auto window = card_frame::create_card_window(
                   {kTitle, _render_html(original, corrected), kWidth, kHeight, position}, std::move(bridge),
                   *holder);
               window->on_closed([set_result] { set_result(false); });
             })
      .value_or(false);
}

void set_missing_audio_notice(std::function<void(const voice::NoAudioDevice&)> notice) {
  std::lock_guard lock(g_notice_mutex);
  g_missing_audio_notice = std::move(notice);
}

}  // namespace wf::popup
