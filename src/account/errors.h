// SPDX-License-Identifier: GPL-3.0-or-later
// The error kinds through which account, connection and usage-limit trouble crosses the system.
// Distinct types, none derived from another; callers catch each by kind.
#pragma once
#include <stdexcept>
#include <string>

namespace wf {

// The authentication service refused, or answered with something unusable. Carries a user-facing
// message.
class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No usable session. Carries nothing (its message is empty).
class NotSignedIn : public std::runtime_error {
 public:
  NotSignedIn() : std::runtime_error("") {}
};

// The backend could not be reached. Carries the transport's message.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The backend answered 429.
class UsageLimitExceeded : public std::runtime_error {
 public:
  UsageLimitExceeded() : std::runtime_error("Daily usage limit reached.") {}
};

}  // namespace wf
