// SPDX-License-Identifier: GPL-3.0-or-later
#include "sign_in_guard.h"

#include <algorithm>

namespace wf::local_backend {

namespace {
// A key that has not failed for this long starts afresh.
constexpr std::chrono::minutes kForgetAfter{15};
// Past this many keys, the ones that may try again at once are forgotten.
constexpr std::size_t kMostKeys = 10000;
}  // namespace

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

FailureThrottle::FailureThrottle(int free_failures, std::chrono::seconds longest_wait)
    : free_failures_(free_failures), longest_wait_(longest_wait) {}

std::chrono::seconds FailureThrottle::delay(int failures) const {
  const int beyond = failures - free_failures_;
  if (beyond < 0) return std::chrono::seconds(0);
  if (beyond > 20) return longest_wait_;
  return std::min(longest_wait_, std::chrono::seconds(1LL << beyond));
}

std::optional<std::chrono::seconds> FailureThrottle::wait(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  const auto free_at = it->second.last + delay(it->second.failures);
  if (now >= free_at) return std::nullopt;
  // Rounded up, so that a client that waits this long is let through.
  return std::chrono::ceil<std::chrono::seconds>(free_at - now);
}

void FailureThrottle::failed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (records_.size() >= kMostKeys)
    std::erase_if(records_, [&](const auto& r) {
      return now - r.second.last > kForgetAfter || now >= r.second.last + delay(r.second.failures);
    });
  Record& r = records_[key];
  if (r.failures > 0 && now - r.last > kForgetAfter) r.failures = 0;
  ++r.failures;
  r.last = now;
}

void FailureThrottle::succeeded(const std::string& key) {
  std::lock_guard lock(mutex_);
  records_.erase(key);
}

}  // namespace wf::local_backend
