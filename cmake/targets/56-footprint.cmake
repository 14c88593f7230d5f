# SPDX-License-Identifier: GPL-3.0-or-later
# The idle footprint and hotkey-to-paste figures of the executable; bench/footprint runs it.
add_executable(footprint_driver ${CMAKE_SOURCE_DIR}/bench/footprint_driver.cpp
                                ${CMAKE_SOURCE_DIR}/tests/platform_desktop/x_session.cpp)
target_include_directories(footprint_driver PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(footprint_driver PRIVATE wrenfold_test_support PkgConfig::X11LIBS PkgConfig::GTK)
