# SPDX-License-Identifier: GPL-3.0-or-later
# Hotkey to pasted text in GTK, Qt and Chromium targets; bench/paste-latency runs it.
add_executable(paste_latency_driver ${CMAKE_SOURCE_DIR}/bench/paste_latency_driver.cpp
                                    ${CMAKE_SOURCE_DIR}/tests/platform_desktop/x_session.cpp)
target_include_directories(paste_latency_driver PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(paste_latency_driver PRIVATE wrenfold_test_support PkgConfig::X11LIBS PkgConfig::GTK)
