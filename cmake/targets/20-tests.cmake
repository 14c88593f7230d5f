# Unit and integration tests: one executable per tests/*_test.cpp, sharing tests/support/.
find_package(GTest REQUIRED)
include(GoogleTest)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

file(GLOB WF_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER WF_TEST_SUPPORT EXCLUDE REGEX "_main\\.cpp$")
add_library(wrenfold_test_support STATIC ${WF_TEST_SUPPORT})
target_include_directories(wrenfold_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(wrenfold_test_support PUBLIC wrenfold_lib GTest::gtest GTest::gmock PkgConfig::HTTPLIB)

file(GLOB WF_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
foreach(t ${WF_TESTS})
  get_filename_component(name ${t} NAME_WE)
  add_executable(${name} ${t})
  target_link_libraries(${name} PRIVATE wrenfold_test_support GTest::gtest_main)
  add_dependencies(${name} wrenfold_assets)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)
endforeach()

# The lower-case table of the word helpers is checked against ICU for every code point.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(words_test PRIVATE PkgConfig::ICU)
