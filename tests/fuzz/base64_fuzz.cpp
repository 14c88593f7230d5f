// SPDX-License-Identifier: GPL-3.0-or-later
// base64: any bytes encode to text that decodes back to them; any text the decoder takes decodes to
// bytes that encode to text of the same length, which decodes to the same bytes again.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "voice/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = wf::fuzz::as_text(data, size);
  const std::string encoded = wf::base64::encode(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  const auto back = wf::base64::decode(encoded);
  FUZZ_CHECK(back && *back == bytes);

  if (const auto decoded = wf::base64::decode(bytes)) {
    FUZZ_CHECK(size % 4 == 0);
    const std::string again = wf::base64::encode(*decoded);
    FUZZ_CHECK(again.size() == size);
    FUZZ_CHECK(wf::base64::decode(again) == decoded);
  }
  return 0;
}
