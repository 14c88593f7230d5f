# The Windows build, cross-compiled with mingw-w64 (cmake/toolchains/mingw-w64-x86_64.cmake):
# the Win32 platform library, the Windows tests (run under Wine by scripts/test.d/60-windows-wine)
# and, with them, the portable unit tests that need no Linux-only test support.
#
# Only system DLLs are imported; header-only libraries are made visible through a folder of their
# own (never /usr/include, whose glibc headers break a mingw build).
find_package(Threads REQUIRED)
# GCC 12 reports std::string appends as overlapping copies (-Wrestrict), wrongly.
add_compile_options(-Wno-restrict)

set(WF_WIN_THIRD_PARTY ${CMAKE_BINARY_DIR}/third_party/include)
if(NOT EXISTS ${WF_WIN_THIRD_PARTY}/nlohmann)
  file(MAKE_DIRECTORY ${WF_WIN_THIRD_PARTY})
  file(CREATE_LINK /usr/include/nlohmann ${WF_WIN_THIRD_PARTY}/nlohmann SYMBOLIC)
endif()
add_library(wf_nlohmann_json INTERFACE)
target_include_directories(wf_nlohmann_json SYSTEM INTERFACE ${WF_WIN_THIRD_PARTY})

# ---------------------------------------------------------------- the Win32 platform library
file(GLOB WF_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win32/*.cpp)
add_library(wrenfold_platform_win32 STATIC ${WF_WIN32_SOURCES})
target_include_directories(wrenfold_platform_win32 PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(wrenfold_platform_win32 PUBLIC wf_nlohmann_json Threads::Threads)
target_link_libraries(wrenfold_platform_win32 PRIVATE winhttp ws2_32 winmm shell32 shlwapi ole32
                                                       gdi32 user32 comctl32 uuid dbghelp dwmapi)

# The portable helpers of src/platform/ that the Win32 pieces and their tests use.
add_library(wf_win_platform_common STATIC
            ${CMAKE_SOURCE_DIR}/src/platform/log.cpp ${CMAKE_SOURCE_DIR}/src/platform/http.cpp
            ${CMAKE_SOURCE_DIR}/src/platform/html.cpp ${CMAKE_SOURCE_DIR}/src/platform/services.cpp)
target_include_directories(wf_win_platform_common PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(wf_win_platform_common PUBLIC wf_nlohmann_json Threads::Threads)
target_link_libraries(wrenfold_platform_win32 PUBLIC wf_win_platform_common)

# ---------------------------------------------------------------- tests
# GoogleTest from Debian's sources (package googletest), built with this toolchain.
set(WF_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${WF_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The Win32 platform pieces against Wine's own windows, clipboard, WinHTTP and audio driver.
file(GLOB WF_WIN32_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/*_test.cpp
     ${CMAKE_SOURCE_DIR}/tests/win32/win32_window.cpp)
add_executable(win32_platform_test ${WF_WIN32_TESTS})
target_include_directories(win32_platform_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(win32_platform_test PRIVATE wrenfold_platform_win32 gtest gmock gtest_main winhttp
                                                  ws2_32 winmm user32 gdi32 shell32 ole32)
target_compile_definitions(win32_platform_test PRIVATE WF_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}")

# A stand-in WebView2Loader.dll in a folder of its own, for the toolkit's tests.
add_library(fake_webview2_loader SHARED ${CMAKE_SOURCE_DIR}/tests/win32/fake_webview2_loader.cpp)
target_include_directories(fake_webview2_loader PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(fake_webview2_loader PRIVATE ole32 user32)
target_link_options(fake_webview2_loader PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(fake_webview2_loader PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/fake-webview2)
add_dependencies(win32_platform_test fake_webview2_loader)

# The end-to-end test's hand on another program's tray icon.
add_executable(tray_click ${CMAKE_SOURCE_DIR}/tests/win32/tray_click.cpp)
target_compile_options(tray_click PRIVATE -municode)
target_link_options(tray_click PRIVATE -municode)
target_link_libraries(tray_click PRIVATE user32)
