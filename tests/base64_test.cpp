// SPDX-License-Identifier: GPL-3.0-or-later
// Standard base64: the RFC 4648 vectors, every byte value, and text that is not padded base64.
#include "voice/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, Rfc4648VectorsBothWays) {
  // The last row gives its length because it holds a zero byte, which would cut a plain C string
  // off after two bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(wf::base64::encode(bytes), text);
    EXPECT_EQ(wf::base64::decode(text), bytes);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string bytes;
  // 37 is odd, so i * 37 % 256 meets every value once in each 256 steps.
  for (int i = 0; i < 256 * 3 + 1; ++i) bytes += static_cast<char>(i * 37 % 256);
  // Lengths 769 down to 764 leave remainders 1, 0 and 2 by three, so both paddings and none occur.
  for (std::size_t n = 0; n < 6; ++n) {
    const std::string part = bytes.substr(n);
    EXPECT_EQ(wf::base64::decode(wf::base64::encode(part)), part) << n;
  }
}

TEST(Base64, MalformedTextIsRefused) {
  for (const char* text :
       {"Zg", "Zg=", "Zm9", "Z===", "====", "Zm9v\n", "Zm 9", "Zm-_", "Zg==Zg==", "Z=g="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(wf::base64::decode(text).has_value());
  }
}

}  // namespace
