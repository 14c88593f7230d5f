# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end tests of the wrenfold executable in a headless desktop; scripts/test.d/50-e2e runs them.
file(GLOB WF_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.cpp)
add_executable(e2e_test ${WF_E2E_SOURCES} ${CMAKE_SOURCE_DIR}/tests/platform_desktop/x_session.cpp)
target_include_directories(e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(e2e_test PRIVATE wrenfold_test_support PkgConfig::X11LIBS PkgConfig::GTK GTest::gtest_main)
# The voice roads play through the stand-in speaker of the audio tests.
add_dependencies(e2e_test wf_test_speaker wrenfold)
target_compile_definitions(e2e_test PRIVATE WF_TEST_SPEAKER="$<TARGET_FILE:wf_test_speaker>")
# The tray test hosts a StatusNotifierWatcher of its own.
target_sources(e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/platform_desktop/sni_watcher.cpp)
# The clipboard roads copy several formats at once through the desktop tests' clipboard owner.
add_dependencies(e2e_test wf-clipboard-owner)
target_compile_definitions(e2e_test PRIVATE WF_CLIPBOARD_OWNER="$<TARGET_FILE:wf-clipboard-owner>")
