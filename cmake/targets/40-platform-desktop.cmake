# Desktop tests: the Linux platform pieces against a real X server. Not part of the ctest unit
# suite; scripts/test.d/40-desktop runs the binary inside a headless X session of its own.
file(GLOB WF_PLATFORM_DESKTOP_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/platform_desktop/*.cpp)
add_executable(platform_desktop_test ${WF_PLATFORM_DESKTOP_TESTS})
target_include_directories(platform_desktop_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(platform_desktop_test PRIVATE wrenfold_test_support PkgConfig::X11LIBS PkgConfig::GTK GTest::gtest_main)
add_dependencies(platform_desktop_test wrenfold_assets)
