// SPDX-License-Identifier: GPL-3.0-or-later
#include "credentials.h"

#include <sodium.h>

#include <stdexcept>

namespace wf::local_backend {

// Makes and checks account secrets with libsodium, and tidies and checks e-mail addresses. Tokens
// are random and are hashed without a salt, so a token gives the same hash each time; passwords
// get a salted, slow hash that only password_matches can compare. Sealing derives its key from the
// token itself, so the same token must be presented again to unseal. The functions share no
// mutable state.
std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

// The hash is 32 bytes, so the hex takes 64 digits plus the terminating zero: 65 characters.
std::string token_hash(const std::string& token) {
  unsigned char h[32];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

// The result carries its own random salt and cost settings, so hashing one password twice gives
// different strings.
std::string hash_password(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool password_matches(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

namespace {

// Sealing keys are hashes of the token keyed with this, so that they differ from the hash kept.
constexpr unsigned char kSealContext[crypto_generichash_KEYBYTES] = "refresh answers are sealed here";

void seal_key(const std::string& token, unsigned char (&key)[crypto_secretbox_KEYBYTES]) {
  crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     kSealContext, sizeof kSealContext);
}

}  // namespace

// The box is nonce, then authentication tag, then ciphertext. Five bytes of text make 24 + 16 + 5
// = 45 bytes, or 90 hex digits.
std::string seal_with_token(const std::string& token, const std::string& text) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  seal_key(token, key);
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + text.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, key);
  sodium_memzero(key, sizeof key);
  // sodium_bin2hex also writes a terminating zero; the extra character makes room for it and
  // pop_back drops it.
  std::string hex(box.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), out, box.size());
  hex.pop_back();
  return hex;
}

std::optional<std::string> unseal_with_token(const std::string& token, const std::string& sealed) {
  std::string box(sealed.size() / 2, '\0');
  std::size_t len = 0;
  // Odd-length or non-hex input fails here. The length check also keeps the unsigned subtraction
  // below from wrapping round.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), sealed.data(), sealed.size(),
                     nullptr, &len, nullptr) != 0 ||
      len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;
  unsigned char key[crypto_secretbox_KEYBYTES];
  seal_key(token, key);
  const auto* in = reinterpret_cast<const unsigned char*>(box.data());
  std::string text(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const bool ok = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(text.data()),
                                             in + crypto_secretbox_NONCEBYTES,
                                             len - crypto_secretbox_NONCEBYTES, in, key) == 0;
  sodium_memzero(key, sizeof key);
  // The tag did not match: another token, or altered data.
  if (!ok) return std::nullopt;
  return text;
}

// Only ASCII letters are lowered; other bytes stay as they are. All-blank input becomes empty,
// which valid_email refuses.
std::string normalised_email(std::string e) {
  auto first = e.find_first_not_of(" \t\r\n");
  auto last = e.find_last_not_of(" \t\r\n");
  e = first == std::string::npos ? std::string() : e.substr(first, last - first + 1);
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

// Needs exactly one @ with something on both sides, so "a@b" passes.
bool valid_email(const std::string& e) {
  auto at = e.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != std::string::npos)
    return false;
  if (e.size() > 254) return false;
  // Unsigned, so that UTF-8 bytes above 0x7F do not compare as negative and get refused.
  for (unsigned char c : e)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace wf::local_backend
