// SPDX-License-Identifier: GPL-3.0-or-later
#include "sign_in_guard.h"

#include <algorithm>

namespace wf::local_backend {

HashGate::HashGate(std::size_t running, std::size_t waiting)
    : max_running_(std::max<std::size_t>(1, running)), max_waiting_(waiting) {}

HashGate::Turn::~Turn() {
  if (gate_) gate_->leave();
}

std::optional<HashGate::Turn> HashGate::enter(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  if (running_ < max_running_) {
    ++running_;
    return Turn(*this);
  }
  if (waiting_ >= max_waiting_) return std::nullopt;
  ++waiting_;
  const bool got = turn_free_.wait_for(lock, patience, [this] { return running_ < max_running_; });
  --waiting_;
  if (!got) return std::nullopt;
  ++running_;
  return Turn(*this);
}

void HashGate::leave() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  turn_free_.notify_one();
}

FailureThrottle::FailureThrottle(FailureLedger& ledger, int free_failures, std::chrono::seconds longest_wait)
    : ledger_(ledger), free_failures_(free_failures), longest_wait_(longest_wait) {}

std::chrono::seconds FailureThrottle::delay(int failures) const {
  const int beyond = failures - free_failures_;
  if (beyond < 0) return std::chrono::seconds(0);
  if (beyond > 20) return longest_wait_;
  return std::min(longest_wait_, std::chrono::seconds(1LL << beyond));
}

std::optional<std::chrono::seconds> FailureThrottle::wait(const std::string& key, Clock::time_point now) {
  const auto record = ledger_.failures(key);
  if (!record) return std::nullopt;
  const auto free_at =
      Clock::time_point(std::chrono::milliseconds(record->last_ms)) + delay(record->failures);
  if (now >= free_at) return std::nullopt;
  // Rounded up, so that a client that waits this long is let through.
  return std::chrono::ceil<std::chrono::seconds>(free_at - now);
}

void FailureThrottle::failed(const std::string& key, Clock::time_point now) {
  const auto ms = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  ledger_.add_failure(key, ms(now), ms(now - kForgetFailuresAfter));
}

void FailureThrottle::succeeded(const std::string& key) {
  ledger_.clear_failures(key);
}

}  // namespace wf::local_backend
