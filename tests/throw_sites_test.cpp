// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/throw_sites.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/trace_capture.h"

using wf::support::ThrowSite;
using wf::support::ThrowSites;

namespace {

// Checks the table that maps a thrown object's address to its stack frames and destructor. The
// first tests run private tables with made-up addresses through record, find and forget: separate
// entries, bounded depth, a full table, and threads recording at once. The last one throws real
// errors and watches the process-wide table follow their lives. Expected stacks are rebuilt from
// the same numbers that made them, so a mixed-up entry shows as a mismatch.
constexpr int kSlots = ThrowSites::kMaxSites;

// Distinct stand-ins for exception objects and return addresses; never dereferenced.
const void* object(int i) {
  // Addresses lie 16 bytes apart and are never null: object(0) is 0x10000, object(1) is 0x10010.
  return reinterpret_cast<const void*>(std::uintptr_t{0x10000} + 16 * i);
}
void* frame(int i) {
  return reinterpret_cast<void*>(std::uintptr_t{0x7f0000} + i);
}

// Consecutive made-up return addresses: frames_from(100, 5) is frame(100) to frame(104).
std::vector<void*> frames_from(int first, int n) {
  std::vector<void*> frames;
  for (int i = 0; i < n; ++i) frames.push_back(frame(first + i));
  return frames;
}

// Two functions, so that a test can tell by address which destructor an entry holds.
void destroy_a(void*) {}
void destroy_b(void*) {}

// The frames the table holds for the object, or nothing.
std::optional<std::vector<void*>> frames_of(const ThrowSites& table, const void* o) {
  // An entry of depth 0 gives an empty vector, which differs from nullopt for an object without an
  // entry.
  auto site = table.find(o);
  if (!site) return std::nullopt;
  return std::vector<void*>(site->frames, site->frames + site->depth);
}

}  // namespace

TEST(ThrowSites, EachObjectKeepsItsOwnStackAndDestructor) {
  auto table = std::make_unique<ThrowSites>();
  const auto a = frames_from(100, 5), b = frames_from(200, 3);
  ASSERT_TRUE(table->record(object(1), &destroy_a, a.data(), 5));
  ASSERT_TRUE(table->record(object(2), &destroy_b, b.data(), 3));

  EXPECT_EQ(frames_of(*table, object(1)), a);
  EXPECT_EQ(frames_of(*table, object(2)), b);
  EXPECT_EQ(table->find(object(2))->destructor, &destroy_b);
  // Objects never recorded, and no object at all, find nothing.
  EXPECT_FALSE(table->find(object(3)));
  EXPECT_FALSE(table->find(nullptr));

  EXPECT_EQ(table->forget(object(1)), &destroy_a);
  EXPECT_FALSE(table->find(object(1)));
  EXPECT_EQ(table->forget(object(1)), nullptr) << "a second forget finds no slot";
  EXPECT_EQ(table->forget(object(3)), nullptr);
  EXPECT_EQ(table->forget(nullptr), nullptr);
  EXPECT_EQ(frames_of(*table, object(2)), b) << "forgetting one object leaves the others";
}

TEST(ThrowSites, DepthIsBoundedByTheSlot) {
  struct Case {
    int given;
    int kept;
  };
  // Ten frames more than a slot keeps, so the largest case still reads inside this vector while
  // asking for too many.
  const auto frames = frames_from(0, ThrowSite::kMaxFrames + 10);
  for (const Case& c :
       {Case{0, 0}, Case{-3, 0}, Case{1, 1}, Case{ThrowSite::kMaxFrames, ThrowSite::kMaxFrames},
        Case{ThrowSite::kMaxFrames + 10, ThrowSite::kMaxFrames}}) {
    SCOPED_TRACE(c.given);
    // A fresh table for each case, as they all record object(1).
    ThrowSites table;
    ASSERT_TRUE(table.record(object(1), nullptr, frames.data(), c.given));
    EXPECT_EQ(frames_of(table, object(1)), std::vector<void*>(frames.begin(), frames.begin() + c.kept));
  }
}

TEST(ThrowSites, AFullTableRefusesWithoutDisturbingItsEntriesAndAForgottenSlotIsReused) {
  auto table = std::make_unique<ThrowSites>();
  for (int i = 0; i < kSlots; ++i) {
    // Stacks don't overlap: object(2) holds frames 2000 to 2003, object(3) starts at 3000.
    const auto frames = frames_from(1000 * i, 4);
    ASSERT_TRUE(table->record(object(i), &destroy_a, frames.data(), 4)) << i;
  }
  const auto late = frames_from(999999, 4);
  EXPECT_FALSE(table->record(object(kSlots), &destroy_b, late.data(), 4));
  EXPECT_FALSE(table->find(object(kSlots)));

  // One in the middle lets go: the next throw takes its slot, and nothing else moves.
  EXPECT_EQ(table->forget(object(17)), &destroy_a);
  ASSERT_TRUE(table->record(object(kSlots), &destroy_b, late.data(), 4));
  EXPECT_FALSE(table->record(object(kSlots + 1), &destroy_b, late.data(), 4)) << "full again";
  EXPECT_EQ(frames_of(*table, object(kSlots)), late);
  EXPECT_FALSE(table->find(object(17)));
  for (int i = 0; i < kSlots; ++i) {
    if (i == 17) continue;
    EXPECT_EQ(frames_of(*table, object(i)), frames_from(1000 * i, 4)) << i;
  }

  // Emptied, it takes a whole table's worth again.
  for (int i = 0; i <= kSlots; ++i) table->forget(object(i));
  // Succeeds for every i only if each slot was given back by the loop above.
  for (int i = 0; i < kSlots; ++i) ASSERT_TRUE(table->record(object(100 + i), nullptr, late.data(), 1)) << i;
}

TEST(ThrowSites, ThreadsRecordingAtOnceKeepTheirOwnStacks) {
  constexpr int kThreads = 8;
  constexpr int kInFlight = kSlots / kThreads;  // together they fill the table, never more
  constexpr int kRounds = 2000;
  auto table = std::make_unique<ThrowSites>();
  // Each thread writes only its own element, and the totals are read after the joins, so no lock
  // is needed.
  std::array<int, kThreads> wrong{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kInFlight; ++k) {
          // Threads use disjoint id ranges, so no two ever record the same object.
          const int id = t * kInFlight + k;
          // Start and depth change with id and round, so a stale or foreign stack is noticed: id 3
          // in round 25 starts at 300025 and has 1 + 28 % 20 = 9 frames.
          const auto frames = frames_from(id * 100000 + round, 1 + (id + round) % 20);
          if (!table->record(object(id), &destroy_a, frames.data(), static_cast<int>(frames.size())))
            ++wrong[t];
        }
        // Checked only after the thread's whole batch is recorded, so its entries are live
        // together.
        for (int k = 0; k < kInFlight; ++k) {
          const int id = t * kInFlight + k;
          if (frames_of(*table, object(id)) != frames_from(id * 100000 + round, 1 + (id + round) % 20))
            ++wrong[t];
          if (table->forget(object(id)) != &destroy_a) ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  for (int id = 0; id < kSlots; ++id) EXPECT_FALSE(table->find(object(id)));
}

// The process's table, filled by the throw hook and read by throw_trace (which, as in every program
// that reports errors, also brings the hook into the test): a slot lives as long as its error, and
// errors beyond a full table (unrecorded) still die, leaving room for the next throw.
TEST(ThrowSites, ProcessTableFollowsTheLivesOfThrownErrors) {
  using wf::platform::throw_trace;
  // Static because a local class can't use the function's automatic variables.
  static int destroyed = 0;
  struct Counted : std::runtime_error {
    Counted() : std::runtime_error("counted") {}
    ~Counted() override { ++destroyed; }
  };
  // Reset for runs that repeat the test in one process.
  destroyed = 0;
  std::exception_ptr kept;
  const void* address = nullptr;
  try {
    throw Counted();
  } catch (const Counted& e) {
    address = &e;
    EXPECT_TRUE(wf::support::throw_sites().find(address));
    // Keeps the error alive after the handler ends.
    kept = std::current_exception();
  }
  EXPECT_TRUE(wf::support::throw_sites().find(address)) << "still held";
  EXPECT_NE(throw_trace(address), "");
  // Drops the last reference, which destroys the error; address is only a lookup key from here on.
  kept = nullptr;
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(wf::support::throw_sites().find(address));
  EXPECT_EQ(throw_trace(address), "");

  std::vector<std::exception_ptr> alive;
  // Twice the table's size held at once, so at least kSlots of these errors find no room.
  for (int i = 0; i < 2 * kSlots; ++i) {
    try {
      throw Counted();
    } catch (...) {
      alive.push_back(std::current_exception());
    }
  }
  alive.clear();
  // The one from the first part plus all of these, recorded or not.
  EXPECT_EQ(destroyed, 1 + 2 * kSlots);
  try {
    throw Counted();
  } catch (const Counted& e) {
    EXPECT_NE(throw_trace(&e), "") << "the slots came back";
  }
}
