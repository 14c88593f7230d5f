// SPDX-License-Identifier: GPL-3.0-or-later
// The few POSIX calls the shared test support uses, for the Windows build of the portable tests
// (force-included there; the support files themselves stay as they are).
#pragma once
#ifdef _WIN32
#include <direct.h>
#include <stdlib.h>

#include <cstring>
#include <random>

inline char* mkdtemp(char* tmpl) {
  const std::size_t n = std::strlen(tmpl);
  if (n < 6) return nullptr;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = n - 6; i < n; ++i) tmpl[i] = kLetters[seed() % (sizeof kLetters - 1)];
    if (_mkdir(tmpl) == 0) return tmpl;
  }
  return nullptr;
}
inline int setenv(const char* name, const char* value, int) {
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) {
  return _putenv_s(name, "");  // an empty value removes the variable
}
#endif
