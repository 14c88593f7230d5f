// SPDX-License-Identifier: GPL-3.0-or-later
// The browser address check, the same on every platform.
#include <gtest/gtest.h>

#include "support/web_address.h"

// Runs is_web_address over a table of accepted and refused addresses, where the accepted ones have
// an http or https scheme in either case and a host that is not empty.
TEST(WebAddress, OnlyHttpAndHttpsWithAHostAreOpened) {
  struct Case {
    const char* url;
    bool opened;
  };
  for (const Case& c : {Case{"https://wrenfold.example.org/dashboard.html", true},
                        Case{"http://127.0.0.1:54321/dashboard.html", true},
                        Case{"HTTPS://Example.org", true},
                        Case{"https://user@example.org/x?y#z", true},
                        Case{"https://[::1]:8080/", true},
                        Case{"https://example.org:443", true},
                        Case{"", false},
                        Case{"example.org", false},
                        Case{"file:///C:/Windows/win.ini", false},
                        Case{"javascript:alert(1)", false},
                        Case{"ftp://example.org/", false},
                        Case{"https://", false},
                        Case{"https:///path", false},
                        Case{"https://:80/", false},
                        Case{"https://user@/x", false},
                        Case{"https://[]/", false},
                        Case{"https://example.org/a b", false},
                        Case{"https://example.org/\n", false},
                        Case{"https://example.org\\..\\calc.exe", false},
                        Case{"ms-settings:privacy", false},
                        Case{"\"https://example.org\"", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(wf::support::is_web_address(c.url), c.opened);
  }
}
