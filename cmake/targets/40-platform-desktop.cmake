# SPDX-License-Identifier: GPL-3.0-or-later
# Desktop tests: the Linux platform pieces against a real X server. Not part of the ctest unit
# suite; scripts/test.d/40-desktop runs the binary inside a headless X session of its own.
file(GLOB WF_PLATFORM_DESKTOP_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/platform_desktop/*.cpp)
add_executable(platform_desktop_test ${WF_PLATFORM_DESKTOP_TESTS})
target_include_directories(platform_desktop_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(platform_desktop_test PRIVATE wrenfold_test_support PkgConfig::X11LIBS PkgConfig::GTK GTest::gtest_main)
add_dependencies(platform_desktop_test wrenfold_assets)

# A clipboard owner that offers several targets at once, or answers slowly, for the clipboard tests.
add_executable(wf-clipboard-owner ${CMAKE_SOURCE_DIR}/tests/tools/clipboard_owner.cpp)
target_link_libraries(wf-clipboard-owner PRIVATE PkgConfig::GTK)
add_dependencies(platform_desktop_test wf-clipboard-owner)
target_compile_definitions(platform_desktop_test PRIVATE WF_CLIPBOARD_OWNER="$<TARGET_FILE:wf-clipboard-owner>")
