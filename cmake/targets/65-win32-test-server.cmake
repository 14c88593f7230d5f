# SPDX-License-Identifier: GPL-3.0-or-later
# The loopback HTTP server that the Windows client's tests under Wine talk to
# (scripts/test.d/60-windows-wine starts it); the libcurl client's tests run the same server in-process.
add_executable(wf-http-test-server ${CMAKE_SOURCE_DIR}/tests/support/http_test_server_main.cpp
                                   ${CMAKE_SOURCE_DIR}/tests/support/http_test_server.cpp)
target_include_directories(wf-http-test-server PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(wf-http-test-server PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
