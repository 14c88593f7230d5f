// SPDX-License-Identifier: GPL-3.0-or-later
// The table of throw sites: the stack of every exception object in flight, recorded by the OS's
// throw hook beside the object and looked up when a report is made after unwinding. A fixed table
// guarded by a mutex: nothing is allocated on the way (this also holds for std::bad_alloc), and a
// throw that finds it full goes unrecorded. How a throw is hooked and how its stack is captured and
// named is the OS layer's part (trace_capture.cpp).
#pragma once
#include <mutex>
#include <optional>

namespace wf::support {

// The stack of one exception object, innermost frame (the throw hook itself) first.
struct ThrowSite {
  static constexpr int kMaxFrames = 64;
  const void* object = nullptr;  // null: a free slot
  void (*destructor)(void*) = nullptr;
  void* frames[kMaxFrames] = {};
  int depth = 0;
};

class ThrowSites {
 public:
  static constexpr int kMaxSites = 64;
  using Destructor = void (*)(void*);

  ThrowSites() = default;
  ThrowSites(const ThrowSites&) = delete;
  ThrowSites& operator=(const ThrowSites&) = delete;

  // Records the first `depth` frames (at most ThrowSite::kMaxFrames) beside the object, with the
  // destructor the runtime was given for it; false when every slot is taken.
  bool record(const void* object, Destructor destructor, void* const* frames, int depth);
  // Frees the object's slot; gives the destructor recorded with it, or null when the object had no
  // slot (or was recorded without one).
  Destructor forget(const void* object);
  // A copy of the object's site, or nothing when it has none.
  std::optional<ThrowSite> find(const void* object) const;

 private:
  mutable std::mutex mutex_;
  ThrowSite sites_[kMaxSites];
};

// The process's table, filled by the throw hook.
ThrowSites& throw_sites();

// Records a throw in the process's table and gives the destructor to hand the runtime in place of
// the object's own: forget_site when the throw was recorded, the object's destructor otherwise.
ThrowSites::Destructor record_throw_site(void* object, ThrowSites::Destructor destructor, void* const* frames,
                                         int depth);

// Called by the runtime in place of the object's destructor, when its last holder lets it go: frees
// its slot, then runs the object's own destructor.
void forget_site(void* object);

}  // namespace wf::support
