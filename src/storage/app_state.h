// SPDX-License-Identifier: GPL-3.0-or-later
// The settings store: the four user choices persisted in settings.json, the hook that the
// settings window calls after a hotkey change, and what the last registration of the hotkeys could
// not take (held in memory only).
//
// Each field is replaced whole under concurrent use; saves never overlap and each writes one
// consistent snapshot. A member of settings.json with an unexpected JSON type is held as it was
// read and written back unchanged by the next save; readers see it through the typed accessors:
// correction_mode() and the hotkeys give its JSON text (5 reads "5", which is neither mode and no
// combination), voice_auto_fix() gives its JSON truth (false, null, 0, "", [] and {} are false).
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wf::app_state {

// How a correction reaches the text: pasted at once, or after the user has confirmed it.
enum class CorrectionMode { automatic, confirm };
// "auto" and "confirm", as settings.json and the settings page write them.
const char* mode_text(CorrectionMode mode);

// The combinations the last registration of the hotkeys could not take and why; both empty when it
// took every one.
struct HotkeyRefusal {
  std::string note;
  std::vector<std::string> combinations;
};

class Store {
 public:
  // Defaults: "confirm", true, and the configuration's HOTKEY_CHECK and HOTKEY_VOICE.
  explicit Store(std::filesystem::path settings_path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The mode as the file and the settings page have it.
  std::string correction_mode() const;
  void set_correction_mode(const std::string& mode);
  // The mode in force: automatic for "auto", confirm for any other value.
  CorrectionMode mode() const;
  void set_mode(CorrectionMode mode);
  bool voice_auto_fix() const;
  void set_voice_auto_fix(bool on);
  std::string hotkey_check() const;
  void set_hotkey_check(const std::string& combination);
  std::string hotkey_voice() const;
  void set_hotkey_voice(const std::string& combination);

  // The hook, called by the settings window after it has stored and saved a new combination.
  std::function<void()> on_hotkeys_changed() const;
  void set_on_hotkeys_changed(std::function<void()> hook);

  // Set by each registration of the hotkeys; the settings window shows it when it opens.
  HotkeyRefusal hotkey_refusal() const;
  void set_hotkey_refusal(HotkeyRefusal refusal);

  // What the desktop asks of the user for the hotkeys and the copy and paste keys to work, in
  // words, set by the platform at start; empty where it asks nothing. The settings window shows it.
  std::string desktop_note() const;
  void set_desktop_note(std::string note);

  const std::filesystem::path& settings_path() const;

  // Fills the fields from settings.json (once, at start). Logs what it did; never throws.
  void load();
  // Writes the four fields to settings.json through a temporary file renamed over the old one.
  // Never throws. On a failure it logs it, puts each field it tried to write back to what the file
  // holds (so what the menus show is what the next start will read), tells the save-failed hook,
  // and returns false.
  bool save();
  // Told, with a sentence for the user, when a save has failed; set by the start-up sequence.
  void set_on_save_failed(std::function<void(const std::string& message)> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide store: the one use_store put in place, else one made by make_store at the first
// use. Keep what it gives for as long as it is used: another store may be put in place meanwhile
// (a test's own), and the one given stays alive while it is held.
std::shared_ptr<Store> store();
// A new store of settings.json in the data folder as it is now (creating the folder).
std::shared_ptr<Store> make_store();
// Puts `store` in place as the process-wide store; nullptr has the next use make one.
void use_store(std::shared_ptr<Store> store);
// Shorthands for store()->load() and store()->save().
void load();
bool save();

}  // namespace wf::app_state
