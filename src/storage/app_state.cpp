// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/app_state.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "storage/config.h"
#include "storage/paths.h"
#include "support/json_input.h"
#include "support/log.h"
#include "support/shared_instance.h"

namespace fs = std::filesystem;

namespace wf::app_state {
namespace {

// Held values keep the member order of nested objects as read, so they go back unchanged.
using Json = nlohmann::ordered_json;

constexpr const char* kLineEnd = platform::TEXT_LINE_END;

// The four persisted members, in the order they are written.
struct Fields {
  Json correction_mode = "confirm";
  Json voice_auto_fix = true;
  // Null until the Store constructor fills in the configured combination.
  Json hotkey_check;
  Json hotkey_voice;
};

// A string comes back without quotes, anything else as compact JSON: null reads "null" and [1, 2]
// reads "[1,2]". The replace handler substitutes invalid UTF-8, where the default handler would
// throw.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool truth_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

// One value as it appears in the file: ASCII only (\u escapes with lower-case digits, surrogate pairs
// beyond the Basic Multilingual Plane), nested values indented one level below their member.
std::string render_value(const Json& value) {
  std::string text = value.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Raw line feeds come only from the dump's layout, since those inside strings are escaped. The
    // two added spaces nest the value: for {"a": 1} the inner line goes from two spaces to four
    // and the closing brace from none to two.
    if (c == '\n') {
      out += kLineEnd;
      out += "  ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string render(const Fields& f) {
  const std::pair<const char*, const Json*> members[] = {{"correction_mode", &f.correction_mode},
                                                         {"voice_auto_fix", &f.voice_auto_fix},
                                                         {"hotkey_check", &f.hotkey_check},
                                                         {"hotkey_voice", &f.hotkey_voice}};
  std::string out = std::string("{") + kLineEnd;
  for (std::size_t i = 0; i < std::size(members); ++i) {
    out += "  \"";
    out += members[i].first;
    out += "\": ";
    out += render_value(*members[i].second);
    if (i + 1 < std::size(members)) out += ",";
    out += kLineEnd;
  }
  out += "}";
  return out;
}

}  // namespace

struct Store::Impl {
  fs::path path;
  mutable std::mutex fields_mutex;  // guards fields, hook and refusal; never held across file work
  Fields fields;
  Fields on_disk;  // what settings.json holds: loaded, or last saved (the defaults before either)
  std::function<void()> hook;
  std::function<void(const std::string&)> save_failed;
  HotkeyRefusal refusal;
  std::string desktop_note;
  std::mutex save_mutex;  // one save at a time
};

Store::Store(fs::path settings_path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(settings_path);
  impl_->fields.hotkey_check = config::values().HOTKEY_CHECK;
  impl_->fields.hotkey_voice = config::values().HOTKEY_VOICE;
  impl_->on_disk = impl_->fields;
}

Store::~Store() = default;

std::string Store::correction_mode() const {
  std::lock_guard lock(impl_->fields_mutex);
  return as_text(impl_->fields.correction_mode);
}

void Store::set_correction_mode(const std::string& mode) {
  // Built before the lock is taken, which keeps the string copy outside it. The text is not
  // checked against the known modes.
  Json value = mode;
  std::lock_guard lock(impl_->fields_mutex);
  impl_->fields.correction_mode = std::move(value);
}

const char* mode_text(CorrectionMode mode) {
  return mode == CorrectionMode::automatic ? "auto" : "confirm";
}

CorrectionMode Store::mode() const {
  return correction_mode() == mode_text(CorrectionMode::automatic) ? CorrectionMode::automatic
                                                                   : CorrectionMode::confirm;
}

void Store::set_mode(CorrectionMode mode) {
  set_correction_mode(mode_text(mode));
}

bool Store::voice_auto_fix() const {
  std::lock_guard lock(impl_->fields_mutex);
  return truth_of(impl_->fields.voice_auto_fix);
}

void Store::set_voice_auto_fix(bool on) {
  std::lock_guard lock(impl_->fields_mutex);
  impl_->fields.voice_auto_fix = on;
}

std::string Store::hotkey_check() const {
  std::lock_guard lock(impl_->fields_mutex);
  return as_text(impl_->fields.hotkey_check);
}

void Store::set_hotkey_check(const std::string& combination) {
  Json value = combination;
  std::lock_guard lock(impl_->fields_mutex);
  impl_->fields.hotkey_check = std::move(value);
}

std::string Store::hotkey_voice() const {
  std::lock_guard lock(impl_->fields_mutex);
  return as_text(impl_->fields.hotkey_voice);
}

void Store::set_hotkey_voice(const std::string& combination) {
  Json value = combination;
  std::lock_guard lock(impl_->fields_mutex);
  impl_->fields.hotkey_voice = std::move(value);
}

// Returns a copy, so the caller runs the hook after the lock is released and the hook may use the
// store's accessors without deadlock. The copy is empty when no hook was set, and calling it then
// throws std::bad_function_call.
std::function<void()> Store::on_hotkeys_changed() const {
  std::lock_guard lock(impl_->fields_mutex);
  return impl_->hook;
}

void Store::set_on_hotkeys_changed(std::function<void()> hook) {
  std::lock_guard lock(impl_->fields_mutex);
  impl_->hook = std::move(hook);
}

HotkeyRefusal Store::hotkey_refusal() const {
  std::lock_guard lock(impl_->fields_mutex);
  return impl_->refusal;
}

void Store::set_hotkey_refusal(HotkeyRefusal refusal) {
  std::lock_guard lock(impl_->fields_mutex);
  impl_->refusal = std::move(refusal);
}

std::string Store::desktop_note() const {
  std::lock_guard lock(impl_->fields_mutex);
  return impl_->desktop_note;
}

void Store::set_desktop_note(std::string note) {
  std::lock_guard lock(impl_->fields_mutex);
  impl_->desktop_note = std::move(note);
}

const fs::path& Store::settings_path() const {
  return impl_->path;
}

void Store::load() {
  std::error_code ec;
  if (fs::status(impl_->path, ec).type() == fs::file_type::not_found) return;
  try {
    std::optional<std::string> text = platform::read_data_file(impl_->path);
    if (!text) return;
    if (!support::json_input::nests_within(*text))
      throw std::runtime_error("nested deeper than " + std::to_string(support::json_input::MAX_DEPTH) +
                               " levels");
    Json parsed = Json::parse(*text);
    if (!parsed.is_object()) throw std::runtime_error("the top level is not a JSON object");
    std::lock_guard lock(impl_->fields_mutex);
    Fields& f = impl_->fields;
    for (auto [name, field] :
         {std::pair{"correction_mode", &f.correction_mode}, std::pair{"voice_auto_fix", &f.voice_auto_fix},
          std::pair{"hotkey_check", &f.hotkey_check}, std::pair{"hotkey_voice", &f.hotkey_voice}}) {
      if (auto it = parsed.find(name); it != parsed.end()) *field = *it;
    }
    impl_->on_disk = f;
  } catch (const std::exception& e) {
    support::log::penmoor(std::string("Could not load settings (") + e.what() + ") \u2014 using defaults.");
    return;
  }
  support::log::penmoor("Loaded settings from " + impl_->path.string());
}

bool Store::save() {
  std::function<void(const std::string&)> tell;
  std::string message;
  {
    // The snapshot is taken once this save has the file to itself, so the last save to finish
    // writes the newest values.
    std::lock_guard saving(impl_->save_mutex);
    Fields snapshot;
    {
      std::lock_guard lock(impl_->fields_mutex);
      snapshot = impl_->fields;
    }
    try {
      platform::replace_file(impl_->path, render(snapshot));
      std::lock_guard lock(impl_->fields_mutex);
      impl_->on_disk = std::move(snapshot);
      return true;
    } catch (const std::exception& e) {
      support::log::penmoor(std::string("Could not save settings: ") + e.what());
      message =
          std::string("Wrenfold could not save your settings (") + e.what() + "), so the change was undone.";
    }
    // What could not be saved would be lost at the next start: each field this save tried to write
    // goes back to what the file holds, unless it has changed again since (its own save follows).
    std::lock_guard lock(impl_->fields_mutex);
    Fields& f = impl_->fields;
    const Fields& d = impl_->on_disk;
    for (auto [field, tried, kept] :
         {std::tuple{&f.correction_mode, &snapshot.correction_mode, &d.correction_mode},
          std::tuple{&f.voice_auto_fix, &snapshot.voice_auto_fix, &d.voice_auto_fix},
          std::tuple{&f.hotkey_check, &snapshot.hotkey_check, &d.hotkey_check},
          std::tuple{&f.hotkey_voice, &snapshot.hotkey_voice, &d.hotkey_voice}}) {
      if (*field == *tried) *field = *kept;
    }
    tell = impl_->save_failed;
  }
  if (tell) {
    try {
      tell(message);
    } catch (...) {
    }
  }
  return false;
}

void Store::set_on_save_failed(std::function<void(const std::string& message)> hook) {
  std::lock_guard lock(impl_->fields_mutex);
  impl_->save_failed = std::move(hook);
}

std::shared_ptr<Store> make_store() {
  return std::make_shared<Store>(paths::get_app_data_dir() / "settings.json");
}

std::shared_ptr<Store> store() {
  return support::SharedInstance<Store>::of_process().get(make_store);
}

void use_store(std::shared_ptr<Store> store) {
  support::SharedInstance<Store>::of_process().use(std::move(store));
}

void load() {
  store()->load();
}
bool save() {
  return store()->save();
}

}  // namespace wf::app_state
