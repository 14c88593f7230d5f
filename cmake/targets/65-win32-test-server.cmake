# The loopback HTTP server that the Windows client's tests under Wine talk to
# (scripts/test.d/60-windows-wine starts it).
add_executable(wf-http-test-server ${CMAKE_SOURCE_DIR}/tests/win32/http_test_server.cpp)
target_link_libraries(wf-http-test-server PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
