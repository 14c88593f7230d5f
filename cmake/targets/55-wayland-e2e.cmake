# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end tests of the wrenfold executable in a headless sway session; scripts/test.d/52-e2e-sway
# runs them.
file(GLOB WF_WAYLAND_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/wayland/*_e2e_test.cpp)
add_executable(wayland_e2e_test ${WF_WAYLAND_E2E_SOURCES} ${CMAKE_SOURCE_DIR}/tests/platform_desktop/x_session.cpp
                                 ${CMAKE_SOURCE_DIR}/tests/platform_desktop/sni_watcher.cpp)
target_include_directories(wayland_e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(wayland_e2e_test PRIVATE wrenfold_test_support PkgConfig::X11LIBS PkgConfig::GTK GTest::gtest_main)
add_dependencies(wayland_e2e_test wrenfold wrenfold-fake-backend)

# bench/sway-paste-latency: hotkey to pasted text on headless sway.
add_executable(sway_paste_latency_driver ${CMAKE_SOURCE_DIR}/bench/sway_paste_latency_driver.cpp
                                         ${CMAKE_SOURCE_DIR}/tests/platform_desktop/x_session.cpp)
target_include_directories(sway_paste_latency_driver PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(sway_paste_latency_driver PRIVATE wrenfold_test_support PkgConfig::X11LIBS PkgConfig::GTK
                                                        GTest::gtest)
