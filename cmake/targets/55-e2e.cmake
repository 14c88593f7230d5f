# End-to-end tests of the wrenfold executable in a headless desktop; scripts/test.d/50-e2e runs them.
add_executable(e2e_test ${CMAKE_SOURCE_DIR}/tests/e2e/e2e_test.cpp ${CMAKE_SOURCE_DIR}/tests/platform_desktop/x_session.cpp)
target_include_directories(e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(e2e_test PRIVATE wrenfold_test_support PkgConfig::X11LIBS PkgConfig::GTK GTest::gtest_main)
