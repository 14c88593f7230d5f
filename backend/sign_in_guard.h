// SPDX-License-Identifier: GPL-3.0-or-later
// What keeps password checks from being turned against the backend: a gate that lets only a few
// password hashes (64 MiB of memory each) run at once and queues a few more, and a throttle that
// slows repeated failed sign-ins per account and per client address, counted in a ledger that
// several processes may share. Both are safe to use from any number of worker threads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace wf::local_backend {

class HashGate {
 public:
  // At most `running` hashes at once; at most `waiting` more wait for a turn.
  HashGate(std::size_t running, std::size_t waiting);

  // A turn to hash, given back when it goes out of scope.
  class Turn {
   public:
    explicit Turn(HashGate& gate) : gate_(&gate) {}
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    HashGate* gate_;
  };

  // Waits up to `patience` for a turn; nothing when the queue is full or the time has passed.
  std::optional<Turn> enter(std::chrono::milliseconds patience);

 private:
  void leave();
  std::mutex mutex_;
  std::condition_variable turn_free_;
  const std::size_t max_running_, max_waiting_;
  std::size_t running_ = 0, waiting_ = 0;
};

// A key that has not failed for this long starts afresh.
constexpr std::chrono::minutes kForgetFailuresAfter{15};

// Failed tries of one key: how many, and when the last one was (milliseconds since the epoch).
struct FailureRecord {
  int failures = 0;
  std::int64_t last_ms = 0;
};

// Where a throttle keeps its counts: the store, so that every backend process on one database
// slows the same keys.
class FailureLedger {
 public:
  virtual ~FailureLedger() = default;
  virtual std::optional<FailureRecord> failures(const std::string& key) = 0;
  // Counts one more failure at `now_ms`; a record last touched before `forget_before_ms` starts again.
  virtual void add_failure(const std::string& key, std::int64_t now_ms, std::int64_t forget_before_ms) = 0;
  virtual void clear_failures(const std::string& key) = 0;
};

class FailureThrottle {
 public:
  using Clock = std::chrono::system_clock;
  // The first `free_failures` failures of a key cost nothing; from then on each failure makes the key
  // wait before it may try again, twice as long as the one before (from one second up to
  // `longest_wait`).
  FailureThrottle(FailureLedger& ledger, int free_failures, std::chrono::seconds longest_wait);

  // How long the key must still wait; nothing when it may try now.
  std::optional<std::chrono::seconds> wait(const std::string& key, Clock::time_point now);
  void failed(const std::string& key, Clock::time_point now);
  void succeeded(const std::string& key);

 private:
  std::chrono::seconds delay(int failures) const;
  FailureLedger& ledger_;
  const int free_failures_;
  const std::chrono::seconds longest_wait_;
};

}  // namespace wf::local_backend
