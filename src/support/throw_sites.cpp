// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/throw_sites.h"

#include <algorithm>

namespace wf::support {
namespace {

// Keeps one slot for each recorded exception object, keyed by its address. record_throw_site fills
// a slot and has the runtime call forget_site, which empties it and then runs the object's own
// destructor; until then find can copy the site out.
ThrowSites g_sites;

}  // namespace

bool ThrowSites::record(const void* object, Destructor destructor, void* const* frames, int depth) {
  // A negative depth becomes 0 and 100 becomes 64, so the copy stays inside frames.
  depth = std::clamp(depth, 0, ThrowSite::kMaxFrames);
  std::lock_guard lock(mutex_);
  for (auto& site : sites_) {
    if (site.object) continue;
    site.object = object;
    site.destructor = destructor;
    std::copy(frames, frames + depth, site.frames);
    site.depth = depth;
    return true;
  }
  return false;
}

ThrowSites::Destructor ThrowSites::forget(const void* object) {
  // Null marks free slots, so searching for it would match one of them.
  if (!object) return nullptr;
  std::lock_guard lock(mutex_);
  for (auto& site : sites_) {
    if (site.object == object) {
      site.object = nullptr;
      return site.destructor;
    }
  }
  return nullptr;
}

std::optional<ThrowSite> ThrowSites::find(const void* object) const {
  if (!object) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(std::begin(sites_), std::end(sites_),
                         [object](const ThrowSite& s) { return s.object == object; });
  if (it == std::end(sites_)) return std::nullopt;
  return *it;
}

ThrowSites& throw_sites() {
  return g_sites;
}

ThrowSites::Destructor record_throw_site(void* object, ThrowSites::Destructor destructor, void* const* frames,
                                         int depth) {
  return g_sites.record(object, destructor, frames, depth) ? &forget_site : destructor;
}

void forget_site(void* object) {
  // The table's lock is already released here, so the destructor may itself throw and record
  // another exception without a deadlock.
  if (ThrowSites::Destructor destructor = g_sites.forget(object)) destructor(object);
}

}  // namespace wf::support
