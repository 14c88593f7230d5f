// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows desktop services refuse every address that is not a web address before the shell
// sees it (the shell would start programs, open files or other schemes' handlers).
#include <gtest/gtest.h>

#include "platform/win32/win32_desktop.h"

TEST(Win32Desktop, RefusesAddressesThatAreNotWebAddresses) {
  wf::platform::win32::Win32Desktop desktop;
  for (const char* url : {"calc.exe", "C:\\Windows\\System32\\calc.exe", "file:///C:/Windows/win.ini",
                          "ms-settings:privacy", "mailto:a@b.c", "https://", "https://example.org\\..\\x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(desktop.open_url(url));
  }
}
