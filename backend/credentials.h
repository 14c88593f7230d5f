// SPDX-License-Identifier: GPL-3.0-or-later
// Secrets of the accounts: random tokens and the hashes kept of them, password hashes, and the
// e-mail addresses that name accounts.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace wf::local_backend {

// The sign-in window asks for at least this many characters; sign-up and reset use the same rule.
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 1024;

// 32 random bytes, base64url without padding. Call sodium_init() first.
std::string random_token();
// What the database keeps of a token: its BLAKE2b hash in hex.
std::string token_hash(const std::string& token);
// An Argon2id hash string; throws std::runtime_error when there is not memory enough.
std::string hash_password(const std::string& password);
bool password_matches(const std::string& hash, const std::string& password);
// `text` encrypted with a key that only `token` gives (the database keeps the token's hash, not the
// token), as hex; and back, nothing when the token does not open it.
std::string seal_with_token(const std::string& token, const std::string& text);
std::optional<std::string> unseal_with_token(const std::string& token, const std::string& sealed);
// Trimmed and in lower case.
std::string normalised_email(std::string e);
bool valid_email(const std::string& e);

}  // namespace wf::local_backend
