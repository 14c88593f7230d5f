// SPDX-License-Identifier: GPL-3.0-or-later
// X11 key names: any text, read as a key name the way the hotkey notation hands it over, either
// names no key or a key whose own name (the one a recording gives) reads back as the same key; the
// same for the key of a parsed combination and for any key symbol, named or not.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/keyboard.h"
#include "platform/linux/x11_key_names.h"
#include "support/hotkey_notation.h"

namespace hn = wf::support::hotkey_notation;
using wf::platform::linux_os::x11_key_name;
using wf::platform::linux_os::x11_keysym_named;

namespace {

void check_reads_back(unsigned long keysym) {
  if (keysym == 0) return;
  const std::string name = x11_key_name(keysym);
  if (name.empty()) return;  // a key a recording cannot name is not offered
  FUZZ_CHECK(hn::normalised(name) == name);
  FUZZ_CHECK(x11_keysym_named(name) == keysym);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(wf::fuzz::as_text(data, size));
  check_reads_back(x11_keysym_named(hn::normalised(text)));
  try {
    check_reads_back(x11_keysym_named(hn::parse(text).key));
  } catch (const wf::platform::KeyboardError&) {
    // Not a combination: nothing more to look up.
  }
  if (size >= 4) {
    std::uint32_t k;
    std::memcpy(&k, data, 4);
    check_reads_back(k & 0x1fffffff);  // key symbols are 29-bit values
  }
  return 0;
}
