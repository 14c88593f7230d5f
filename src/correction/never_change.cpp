// SPDX-License-Identifier: GPL-3.0-or-later
#include "correction/never_change.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "correction/change_choice.h"
#include "correction/words.h"
#include "platform/files.h"
#include "storage/paths.h"
#include "support/log.h"
#include "support/shared_instance.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace wf::never_change {
namespace {

// What a line of the file or a word typed in the settings holds, ready for the list; empty when
// there is no word in it.
std::string clean(std::string_view word) {
  word = words::strip_punctuation(text::trim(word));
  // A word of exactly 100 bytes still passes; a longer one comes back empty, just like pure
  // punctuation, so a caller that must tell the two apart strips the word again itself.
  if (word.empty() || word.size() > kMaxWordBytes) return {};
  return std::string(word);
}

}  // namespace

// entries and keys run in parallel: the key at an index belongs to the entry at the same index, so
// both must change together under the mutex.
struct List::Impl {
  fs::path path;
  mutable std::mutex mutex;  // guards entries; never held across file work
  std::vector<std::string> entries;
  std::vector<std::string> keys;  // comparable() of each entry
  std::vector<std::string> held;  // words of the file that are not used: past the limit, or too long
  // Held for a whole save and taken before mutex; taking them in the opposite order elsewhere
  // could deadlock.
  std::mutex save_mutex;

  // The caller must already hold mutex. False means an empty key, a full list or a duplicate, and
  // then nothing has changed.
  bool add_locked(std::string word) {
    std::string key = words::comparable(word);
    if (key.empty() || entries.size() >= kMaxWords) return false;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
    entries.push_back(std::move(word));
    keys.push_back(std::move(key));
    return true;
  }
};

List::List(fs::path file) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(file);
}

// Defined here because unique_ptr can only delete Impl where its type is complete.
List::~List() = default;

std::vector<std::string> List::words() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can walk it without the lock while other threads change the
  // list.
  return impl_->entries;
}

bool List::contains(std::string_view word) const {
  const std::string key = words::comparable(word);
  if (key.empty()) return false;
  // The possessive of a listed word: "'s" with a straight or a typographic apostrophe.
  std::string stem;
  // The key "aoife's" has 7 bytes and the straight suffix 2, which leaves the stem "aoife". The
  // typographic suffix takes 4 bytes in UTF-8. A key that is nothing but the suffix gets no stem.
  for (std::string_view suffix : {std::string_view("'s"), std::string_view("\u2019s")})
    if (key.size() > suffix.size() && key.ends_with(suffix)) stem = key.substr(0, key.size() - suffix.size());
  std::lock_guard lock(impl_->mutex);
  const auto listed = [&](const std::string& k) {
    return std::find(impl_->keys.begin(), impl_->keys.end(), k) != impl_->keys.end();
  };
  // The full key counts too, so an entry that itself ends in "'s" still matches.
  return listed(key) || (!stem.empty() && listed(stem));
}

Added List::add(std::string_view text) {
  Added added;
  {
    std::lock_guard lock(impl_->mutex);
    for (std::string_view w : words::split(text)) {
      const std::string_view bare = words::strip_punctuation(text::trim(w));
      // Measured before clean(), whose empty result would hide that the word was too long.
      if (bare.size() > kMaxWordBytes) {
        ++added.too_long;
        continue;
      }
      std::string word = clean(w);
      if (word.empty()) continue;
      const std::string key = words::comparable(word);
      // Checked before the limit, so a word already on a full list is not reported as over the
      // limit.
      if (std::find(impl_->keys.begin(), impl_->keys.end(), key) != impl_->keys.end()) continue;
      if (impl_->entries.size() >= kMaxWords) {
        ++added.over_limit;
        continue;
      }
      // add_locked gets a copy, which leaves word intact for the result.
      if (impl_->add_locked(word)) added.words.push_back(std::move(word));
    }
  }
  // Called after the block has released mutex, because save() locks it again and a std::mutex is
  // not recursive.
  if (!added.words.empty()) save();
  return added;
}

bool List::remove(std::string_view word) {
  const std::string key = words::comparable(word);
  {
    std::lock_guard lock(impl_->mutex);
    auto it = std::find(impl_->keys.begin(), impl_->keys.end(), key);
    if (key.empty() || it == impl_->keys.end()) return false;
    // The index is taken before the erase, which invalidates the iterator, and then finds the
    // matching entry.
    const auto at = it - impl_->keys.begin();
    impl_->keys.erase(it);
    impl_->entries.erase(impl_->entries.begin() + at);
    // The first held word that fits takes the freed place.
    for (auto h = impl_->held.begin(); h != impl_->held.end(); ++h) {
      // A held word that is too long cleans to nothing and is refused, so the loop moves on to the
      // next one.
      if (impl_->add_locked(clean(*h))) {
        impl_->held.erase(h);
        break;
      }
    }
  }
  save();
  return true;
}

// Nothing is cleared first: a second call on the same list would append its held words again.
void List::load() {
  std::optional<std::string> content;
  try {
    content = platform::read_data_file(impl_->path);
  } catch (const std::exception& e) {
    support::log::wrenfold(std::string("Could not load the never-change list (") + e.what() +
                           ") \u2014 using none.");
    return;
  }
  if (!content) return;
  std::lock_guard lock(impl_->mutex);
  for (std::string_view w : words::split(*content)) {
    std::string word = clean(w);
    if (word.empty()) {
      // Too long to use: kept as the file had it.
      if (!words::strip_punctuation(text::trim(w)).empty()) impl_->held.emplace_back(w);
      continue;
    }
    const std::string key = words::comparable(word);
    // Repeats are dropped rather than held, so the next save writes the word once.
    if (std::find(impl_->keys.begin(), impl_->keys.end(), key) != impl_->keys.end()) continue;
    if (!impl_->add_locked(word)) impl_->held.push_back(std::move(word));
  }
  if (!impl_->held.empty())
    support::log::wrenfold(
        "The never-change list holds " + std::to_string(impl_->entries.size() + impl_->held.size()) +
        " words; Wrenfold uses the first " + std::to_string(impl_->entries.size()) + " of up to " +
        std::to_string(kMaxWordBytes) + " bytes and keeps the others in the file.");
}

void List::save() {
  // Taken before the snapshot, so a later save cannot be overwritten by an older snapshot that
  // reaches the disk after it.
  std::lock_guard saving(impl_->save_mutex);
  std::string text;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& w : impl_->entries) text += w + platform::TEXT_LINE_END;
    // Held words go last, so the next load fills the list with the same entries in the same order.
    for (const auto& w : impl_->held) text += w + platform::TEXT_LINE_END;
  }
  try {
    platform::replace_file(impl_->path, text);
  } catch (const std::exception& e) {
    support::log::wrenfold(std::string("Could not save the never-change list: ") + e.what());
  }
}

const fs::path& List::path() const {
  // Needs no lock, since the path is set once in the constructor.
  return impl_->path;
}

std::shared_ptr<List> make_list() {
  auto l = std::make_shared<List>(fs::path(paths::get_app_data_dir()) / kFileName);
  l->load();
  return l;
}

std::shared_ptr<List> list() {
  return support::SharedInstance<List>::of_process().get(make_list);
}

void use_list(std::shared_ptr<List> list) {
  support::SharedInstance<List>::of_process().use(std::move(list));
}

word_diff::Correction apply(word_diff::Correction correction) {
  // Holding the pointer keeps this one list alive and in use throughout, even if use_list swaps in
  // another meanwhile.
  const std::shared_ptr<List> words = list();
  if (words->words().empty()) return correction;
  auto kept = change_choice::drop_changes_to(std::move(correction),
                                             [&words](std::string_view w) { return words->contains(w); });
  if (kept.dropped > 0)
    support::log::wrenfold("Left " + std::to_string(kept.dropped) +
                           (kept.dropped == 1 ? " change" : " changes") +
                           " out: words on your never-change list.");
  // A member of a local is not moved implicitly on return; without std::move the whole correction
  // would be copied.
  return std::move(kept.kept);
}

}  // namespace wf::never_change
