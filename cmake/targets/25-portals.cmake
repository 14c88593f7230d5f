# SPDX-License-Identifier: GPL-3.0-or-later
# The portal clients' tests run against a portal of their own (wf-fake-portal) on a private session
# bus that the test starts.
if(WF_CORE_ONLY)
  return()
endif()
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-unix-2.0)
add_executable(wf-fake-portal ${CMAKE_SOURCE_DIR}/tests/tools/fake_portal.cpp)
target_link_libraries(wf-fake-portal PRIVATE PkgConfig::GIO Threads::Threads)
target_link_libraries(portal_test PRIVATE PkgConfig::GIO)
add_dependencies(portal_test wf-fake-portal)
target_compile_definitions(portal_test PRIVATE WF_FAKE_PORTAL="$<TARGET_FILE:wf-fake-portal>")

# The KDE road on a headless KWin with the KDE portal, the app's included; scripts/test.d/53-kwin-portal
# runs it.
add_executable(kwin_portal_test ${CMAKE_SOURCE_DIR}/tests/kwin/kwin_portal_test.cpp
                                ${CMAKE_SOURCE_DIR}/tests/platform_desktop/x_session.cpp)
target_include_directories(kwin_portal_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(kwin_portal_test PRIVATE wrenfold_test_support PkgConfig::GTK PkgConfig::X11LIBS PkgConfig::GIO
                                               GTest::gtest_main)
add_dependencies(kwin_portal_test wrenfold wrenfold-cards wrenfold-fake-backend)
