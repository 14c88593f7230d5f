// SPDX-License-Identifier: GPL-3.0-or-later
#include "windows/popup.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "correction/change_choice.h"
#include "correction/word_diff.h"
#include "correction/words.h"
#include "platform/services.h"
#include "support/log.h"
#include "support/threads.h"
#include "windows/card_frame.h"
#include "windows/webview_dispatch.h"

namespace wf::popup {
namespace {

std::mutex g_notice_mutex;
std::function<void(const voice::NoAudioDevice&)> g_missing_audio_notice;
std::function<void(const std::string&)> g_speech;

std::function<void(const std::string&)> speech() {
  std::lock_guard lock(g_notice_mutex);
  return g_speech;
}

// Returns a copy so that the notice runs without the lock; a notice that called
// set_missing_audio_notice would otherwise lock the same mutex twice.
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
// An added run longer than this shows its first words and how many more it holds. The web process
// takes about a second to lay out ten thousand words, and an answer of a million would keep the
// popup from answering a key for over a minute. What is pasted is the whole run all the same.
constexpr int kShownAddedWords = 500;

// The fallback width serves when the screen query throws, lists no screen or gives a width that is
// not positive.
int first_screen_width() {
  try {
    auto screens = platform::services().toolkit->screens();
    if (!screens.empty() && screens.front().width > 0) return screens.front().width;
  } catch (const std::exception&) {
  }
  return kFallbackScreenWidth;
}

// Joins the half-open range from..to, so equal bounds give an empty text. Words are escaped one by
// one because the result goes into markup.
std::string joined_escaped(const std::vector<std::string_view>& words, int from, int to) {
  std::string out;
  for (int k = from; k < to; ++k) {
    if (k > from) out += ' ';
    out += card_frame::html_escape(words[static_cast<std::size_t>(k)]);
  }
  return out;
}

// The refused changes of a bridge call: its first argument, an array of change numbers. Anything
// else refuses nothing.
std::vector<bool> refused_from(const json& args, int change_count) {
  // One flag per change, all taken at first. With three changes, the list [0, 2, 7, "x"] refuses 0
  // and 2: the range check drops 7, the type check drops "x", and a repeated number changes
  // nothing.
  std::vector<bool> refused(static_cast<std::size_t>(std::max(change_count, 0)), false);
  if (!args.is_array() || args.empty() || !args[0].is_array()) return refused;
  for (const auto& n : args[0])
    if (n.is_number_integer() && n.get<long long>() >= 0 && n.get<long long>() < change_count)
      refused[static_cast<std::size_t>(n.get<long long>())] = true;
  return refused;
}

// The popup's bridge object: it holds the window once it exists; its methods (accept, reject,
// speak, drag_by, chosen_text) are built with the routines that settle the result.
struct PopupApi : card_frame::WindowRef {};

}  // namespace

std::string _render_choice_html(const word_diff::Correction& correction) {
  const auto a = words::split(correction.original);
  const auto b = words::split(correction.corrected);
  std::string out;
  int change = 0;
  for (const auto& op : correction.opcodes) {
    if (op.tag == word_diff::Tag::equal) {
      out += joined_escaped(b, op.j1, op.j2) + " ";
      continue;
    }
    out += "<span class=\"change\" data-change=\"" + std::to_string(change++) +
           "\" tabindex=\"0\" role=\"button\" aria-pressed=\"false\">";
    if (op.i1 < op.i2) out += "<span class=\"removed\">" + joined_escaped(a, op.i1, op.i2) + "</span>";
    if (op.i1 < op.i2 && op.j1 < op.j2) out += " ";
    if (op.j1 < op.j2) {
      const int shown_to = std::min(op.j2, op.j1 + kShownAddedWords);
      out += "<span class=\"added\">" + joined_escaped(b, op.j1, shown_to);
      if (shown_to < op.j2)
        out += " <span class=\"more\">\u2026 and " + std::to_string(op.j2 - shown_to) + " more words</span>";
      out += "</span>";
    }
    // What a refused insertion shows, so that it can still be found and taken back.
    if (op.i1 == op.i2) out += "<span class=\"placeholder\" aria-hidden=\"true\">+</span>";
    out += "</span> ";
  }
  return out;
}

std::string _render_choice_html(const std::string& original, const std::string& corrected) {
  return _render_choice_html(word_diff::diffed(original, corrected));
}

std::string _render_html(const word_diff::Correction& correction) {
  return card_frame::render_page("popup.html",
                                 {{"diff", _render_choice_html(correction)},
                                  {"corrected", card_frame::script_string(correction.corrected)}});
}

std::string _render_html(const std::string& original, const std::string& corrected) {
  return _render_html(word_diff::diffed(original, corrected));
}

// Renders the real page with the same short text on both sides; without a toolkit it does nothing.
void prepare() {
  if (auto toolkit = platform::services().toolkit) toolkit->prepare(_render_html("Wrenfold", "Wrenfold"));
}

std::optional<std::string> choose_correction(const word_diff::Correction& correction) {
  if (!card_frame::can_open_cards()) return std::nullopt;
  auto holder = std::make_shared<PopupApi>();
  using Choice = std::optional<std::string>;  // the text to paste, or nothing to keep the original
  // The first outcome settles it: a window lost after the user's answer changes nothing.
  struct Outcome {
    bool lost = false;
    Choice choice;
  };
  const auto outcome = webview_dispatch::run_and_wait_for<Outcome>(
      [holder, shown = std::make_shared<const word_diff::Correction>(correction)](
          const webview_dispatch::SetValue<Outcome>& set_outcome) {
        auto set_result = [set_outcome](Choice c) { set_outcome(Outcome{false, std::move(c)}); };
        auto finish = [holder, set_result](Choice decision) {
          set_result(std::move(decision));
          // Read on the dispatcher: an answer that comes while the builder is still storing
          // the window finds it there, since the builder runs first.
          webview_dispatch::run([holder] { card_frame::destroy_quietly(holder->get()); });
        };
        // The text with the changes of a call's refused list put back as they were.
        auto chosen = [shown](const json& args) {
          return change_choice::compose(shown->original, shown->corrected, shown->opcodes,
                                        refused_from(args, shown->changes()));
        };
        platform::Bridge bridge;
        bridge["accept"] = [finish, chosen](const json& args) -> json {
          finish(chosen(args));
          return nullptr;
        };
        bridge["reject"] = [finish](const json&) -> json {
          finish(std::nullopt);
          return nullptr;
        };
        bridge["speak"] = [holder](const json& args) -> json {
          std::string text = args.at(0).get<std::string>();
          support::threads::start_detached([holder, text] {
            try {
              if (const auto speak = speech()) speak(text);
            } catch (const voice::NoAudioDevice& e) {
              // Not a fault of the program: the user is told, and the popup stays usable. The
              // popup says it itself, where a notification would cover it.
              const std::string notice = voice::no_audio_device_text(e.input());
              support::log::wrenfold("Hear it: " + notice);
              webview_dispatch::run([holder, e, notice] {
                if (auto w = holder->get()) {
                  try {
                    w->run_script("showNotice(" + card_frame::script_string(notice) + ");");
                    return;
                  } catch (const std::exception&) {
                    // Gone meanwhile: told the other way.
                  }
                }
                if (auto tell = missing_audio_notice()) tell(e);
              });
            }
          });
          return nullptr;
        };
        bridge["drag_by"] = card_frame::drag_by_method(holder);
        // What "Hear it" reads while some changes are refused.
        bridge["chosen_text"] = [chosen](const json& args) -> json { return chosen(args); };

        const int width = first_screen_width();
        platform::Point position{std::max(0, width - kWidth - kMargin), kMargin};
        auto window = card_frame::create_card_window(
            {kTitle, _render_html(*shown), kWidth, kHeight, position}, std::move(bridge), *holder);
        std::weak_ptr<platform::Window> weak = window;
        window->on_closed([set_outcome, weak] {
          const auto w = weak.lock();
          set_outcome(Outcome{w && w->lost(), std::nullopt});
        });
      });
  if (!outcome) throw PopupFailed("the correction window could not be made");
  if (outcome->lost) throw PopupFailed("the correction window was lost before an answer");
  return outcome->choice;
}

bool show_confirmation(const std::string& original, const std::string& corrected) {
  try {
    return choose_correction(word_diff::diffed(original, corrected)).has_value();
  } catch (const PopupFailed&) {
    return false;
  }
}

void set_speech(std::function<void(const std::string& text)> speak) {
  std::lock_guard lock(g_notice_mutex);
  g_speech = std::move(speak);
}

// Replaces the earlier notice; an empty function turns it off, since the speak thread tests it
// before the call.
void set_missing_audio_notice(std::function<void(const voice::NoAudioDevice&)> notice) {
  std::lock_guard lock(g_notice_mutex);
  g_missing_audio_notice = std::move(notice);
}

}  // namespace wf::popup
