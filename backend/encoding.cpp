// SPDX-License-Identifier: GPL-3.0-or-later
#include "encoding.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>

namespace wf::local_backend {

// Turns clock readings and raw bytes into the text that answers carry, and base64 text back into
// bytes. Times are whole seconds in UTC, and both base64 functions use libsodium's original
// variant, so either reads what the other writes.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string iso_time(std::int64_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t)};
  // floor, unlike a truncating cast, keeps times before the epoch right: -1 gives the day
  // 1969-12-31 and leaves 23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{at - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::string base64(const std::uint8_t* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  // Three bytes for every four characters, plus three for a remainder: 10 characters get 2 * 3 + 3
  // = 9.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // With a null end pointer, libsodium fails unless it has read the whole text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \r\n\t", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace wf::local_backend
