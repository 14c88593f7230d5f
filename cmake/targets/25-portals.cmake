# The portal clients' tests run against a portal of their own (wf-fake-portal) on a private session
# bus that the test starts.
if(WF_CORE_ONLY)
  return()
endif()
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-unix-2.0)
add_executable(wf-fake-portal ${CMAKE_SOURCE_DIR}/tests/tools/fake_portal.cpp)
target_link_libraries(wf-fake-portal PRIVATE PkgConfig::GIO Threads::Threads)
target_link_libraries(portal_test PRIVATE PkgConfig::GIO)
add_dependencies(portal_test wf-fake-portal)
target_compile_definitions(portal_test PRIVATE WF_FAKE_PORTAL="$<TARGET_FILE:wf-fake-portal>")
