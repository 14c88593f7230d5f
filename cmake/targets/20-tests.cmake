# SPDX-License-Identifier: GPL-3.0-or-later
# Unit and integration tests: one executable per tests/*_test.cpp, sharing tests/support/.
#
# wrenfold_test_support_core holds the fakes that need only the core. wrenfold_test_support adds the
# ones that use the platform library (the fake backend is reached through the platform's HTTP client,
# the fake recordings are written as WAV files by the platform's audio code). A test links the
# platform library only when it includes one of those or a platform header; the others build, as the
# core does, without any desktop library (configure with -DWRENFOLD_PLATFORM=none to see).
find_package(GTest REQUIRED)
include(GoogleTest)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(WF_PLATFORM_SUPPORT ${CMAKE_SOURCE_DIR}/tests/support/fake_backend.cpp ${CMAKE_SOURCE_DIR}/tests/support/fake_audio.cpp)
file(GLOB WF_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER WF_TEST_SUPPORT EXCLUDE REGEX "_main\\.cpp$")
list(REMOVE_ITEM WF_TEST_SUPPORT ${WF_PLATFORM_SUPPORT})
add_library(wrenfold_test_support_core STATIC ${WF_TEST_SUPPORT})
target_include_directories(wrenfold_test_support_core PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(wrenfold_test_support_core PUBLIC wrenfold_core GTest::gtest GTest::gmock PkgConfig::HTTPLIB)

if(NOT WF_CORE_ONLY)
  add_library(wrenfold_test_support STATIC ${WF_PLATFORM_SUPPORT})
  target_link_libraries(wrenfold_test_support PUBLIC wrenfold_test_support_core ${WF_PLATFORM_LIB})
endif()

file(GLOB WF_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
foreach(t ${WF_TESTS})
  get_filename_component(name ${t} NAME_WE)
  file(STRINGS ${t} platform_includes REGEX "#include \"(support/fake_backend|support/fake_audio|platform/linux/)")
  if(platform_includes)
    if(WF_CORE_ONLY)
      continue()
    endif()
    set(support wrenfold_test_support)
  else()
    set(support wrenfold_test_support_core)
  endif()
  add_executable(${name} ${t})
  target_link_libraries(${name} PRIVATE ${support} GTest::gtest_main)
  add_dependencies(${name} wrenfold_assets)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)
endforeach()

# The HTTP client cases, shared with the WinHTTP client's tests.
if(TARGET http_client_test)
  target_sources(http_client_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/http_client_cases.cpp)
endif()

# The lower-case table of the word helpers is checked against ICU for every code point.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(words_test PRIVATE PkgConfig::ICU)
