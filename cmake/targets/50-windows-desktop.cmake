# SPDX-License-Identifier: GPL-3.0-or-later
# Desktop tests of the card windows: real GTK/WebKit windows under a headless X session
# (scripts/test.d/30-windows), and the popup cost benchmark (bench/popup-cost).
add_library(wrenfold_desktop_support STATIC ${CMAKE_SOURCE_DIR}/tests/desktop/gtk_env.cpp)
target_include_directories(wrenfold_desktop_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(wrenfold_desktop_support PUBLIC wrenfold_test_support wrenfold_webkit_linux)

file(GLOB WF_DESKTOP_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/desktop/*_desktop_test.cpp)
add_executable(windows_desktop_test ${WF_DESKTOP_TESTS} ${CMAKE_SOURCE_DIR}/tests/desktop/gtk_test_main.cpp)
target_link_libraries(windows_desktop_test PRIVATE wrenfold_desktop_support GTest::gtest)

if(EXISTS ${CMAKE_SOURCE_DIR}/bench/popup_cost.cpp)
  add_executable(popup_cost_bench ${CMAKE_SOURCE_DIR}/bench/popup_cost.cpp)
  target_link_libraries(popup_cost_bench PRIVATE ${WF_PLATFORM_LIB})
  add_dependencies(popup_cost_bench wrenfold-cards wrenfold_assets)
endif()
