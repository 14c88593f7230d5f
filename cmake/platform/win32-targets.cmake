# SPDX-License-Identifier: GPL-3.0-or-later
# Targets of the Windows build beyond the app (cmake/targets/10-app.cmake): the app's resources and
# GUI subsystem, the installer, and the tests that scripts/test.d/60-windows-wine runs under Wine.

# The local backend and its data, when the prefix of its libraries is given.
include(${CMAKE_SOURCE_DIR}/cmake/platform/win32-backend.cmake)

# ---------------------------------------------------------------- the app and its installer
set(WRENFOLD_WEBVIEW2_LOADER "" CACHE FILEPATH "WebView2Loader.dll (x64) to ship beside wrenfold.exe")
if(TARGET wrenfold)
  set(WF_ICON ${CMAKE_SOURCE_DIR}/assets/icon.ico)
  set(WF_MANIFEST ${CMAKE_SOURCE_DIR}/packaging/windows/wrenfold.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/wrenfold.rc ${CMAKE_BINARY_DIR}/generated/wrenfold.rc @ONLY)
  target_sources(wrenfold PRIVATE ${CMAKE_BINARY_DIR}/generated/wrenfold.rc)
  set_target_properties(wrenfold PROPERTIES WIN32_EXECUTABLE ON)
  # A release executable ships stripped; the unstripped one stays in bin/symbols/ for
  # `addr2line -e bin/symbols/wrenfold.exe` on a throw trace's offsets (the unwind tables that the
  # traces walk are kept by the strip).
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
    find_program(WF_MINGW_STRIP x86_64-w64-mingw32-strip REQUIRED)
    add_custom_command(TARGET wrenfold POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/symbols
                       COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:wrenfold> ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/symbols/
                       COMMAND ${WF_MINGW_STRIP} --strip-all $<TARGET_FILE:wrenfold>
                       COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/pe-clear-timestamp.sh $<TARGET_FILE:wrenfold>
                       VERBATIM)
  endif()
  if(WRENFOLD_WEBVIEW2_LOADER)
    add_custom_command(TARGET wrenfold POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_if_different
                       ${WRENFOLD_WEBVIEW2_LOADER} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/WebView2Loader.dll)
  endif()

  find_program(WF_MAKENSIS makensis)
  if(WF_MAKENSIS)
    set(WF_SETUP ${CMAKE_BINARY_DIR}/wrenfold-${PROJECT_VERSION}-setup.exe)
    set(WF_NSIS_ARGS -V2 -DVERSION=${PROJECT_VERSION} -DEXE=$<TARGET_FILE:wrenfold> -DICON=${WF_ICON}
                     -DLICENSE=${CMAKE_SOURCE_DIR}/LICENSE -DCOPYRIGHT=${CMAKE_SOURCE_DIR}/packaging/copyright
                     -DOUTFILE=${WF_SETUP})
    if(WRENFOLD_WEBVIEW2_LOADER)
      list(APPEND WF_NSIS_ARGS -DWEBVIEW2_LOADER=${WRENFOLD_WEBVIEW2_LOADER})
    endif()
    set(WF_SETUP_DEPENDS wrenfold)
    if(TARGET wrenfold-local-backend)
      # The local backend beside wrenfold.exe, its data in backend\ (laid out in bin/backend).
      list(APPEND WF_NSIS_ARGS -DBACKEND=$<TARGET_FILE:wrenfold-local-backend> -DBACKEND_DATA=${WF_BACKEND_DATA})
      list(APPEND WF_SETUP_DEPENDS wrenfold-local-backend wrenfold_backend_data ${WF_BACKEND_DATA}/.staged)
    endif()
    add_custom_command(
      OUTPUT ${WF_SETUP}
      COMMAND ${WF_MAKENSIS} ${WF_NSIS_ARGS} ${CMAKE_SOURCE_DIR}/packaging/windows/wrenfold.nsi
      DEPENDS ${WF_SETUP_DEPENDS} ${CMAKE_SOURCE_DIR}/packaging/windows/wrenfold.nsi ${WF_ICON}
      COMMENT "Building the installer"
      VERBATIM)
    add_custom_target(installer ALL DEPENDS ${WF_SETUP})
  endif()
endif()

# ---------------------------------------------------------------- tests
# GoogleTest from Debian's sources (package googletest), built with this toolchain.
set(WF_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${WF_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The Win32 platform pieces against Wine's own windows, clipboard, WinHTTP and audio driver.
file(GLOB WF_WIN32_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/*_test.cpp)
add_executable(win32_platform_test ${WF_WIN32_TESTS} ${CMAKE_SOURCE_DIR}/tests/win32/win32_window.cpp
                                   ${CMAKE_SOURCE_DIR}/tests/http_client_cases.cpp
                                   ${CMAKE_SOURCE_DIR}/tests/win32/support/ports.cpp)
target_include_directories(win32_platform_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(win32_platform_test PRIVATE wrenfold_platform_win32 gtest gmock gtest_main winhttp ws2_32
                                                  winmm user32 gdi32 shell32 ole32)
target_compile_definitions(win32_platform_test PRIVATE WF_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}")

# Stand-ins for Microsoft's WebView2Loader.dll and for the runtime's EmbeddedBrowserWebView.dll,
# each in a folder of its own, built from one fake web view, for the toolkit's tests.
foreach(fake loader runtime)
  add_library(fake_webview2_${fake} SHARED ${CMAKE_SOURCE_DIR}/tests/win32/fake_webview2_${fake}.cpp
                                           ${CMAKE_SOURCE_DIR}/tests/win32/fake_webview2_environment.cpp)
  target_include_directories(fake_webview2_${fake} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(fake_webview2_${fake} PRIVATE ole32 user32)
  target_link_options(fake_webview2_${fake} PRIVATE -static -static-libgcc -static-libstdc++)
  add_dependencies(win32_platform_test fake_webview2_${fake})
endforeach()
set_target_properties(fake_webview2_loader PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/fake-webview2)
set_target_properties(fake_webview2_runtime PROPERTIES PREFIX "" OUTPUT_NAME EmbeddedBrowserWebView
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/fake-webview2-runtime)

# The console program that the tests of started programs start.
add_executable(child_helper ${CMAKE_SOURCE_DIR}/tests/win32/child_helper.cpp)
target_compile_options(child_helper PRIVATE -municode)
target_link_options(child_helper PRIVATE -municode)
target_link_libraries(child_helper PRIVATE wrenfold_os)
add_dependencies(win32_platform_test child_helper)

# The end-to-end test's hand on another program's tray icon.
add_executable(tray_click ${CMAKE_SOURCE_DIR}/tests/win32/tray_click.cpp)
target_compile_options(tray_click PRIVATE -municode)
target_link_options(tray_click PRIVATE -municode)
target_link_libraries(tray_click PRIVATE user32)

# The portable unit tests, cross-built: every tests/*_test.cpp that needs neither the in-process
# fake backend nor another Linux-only helper (cpp-httplib, POSIX sockets and pipes, PortAudio, ICU). The
# shared test support builds as it is, with a few POSIX calls supplied (tests/win32/support/) and its
# two POSIX-only files replaced.
file(GLOB WF_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER WF_SUPPORT_SOURCES EXCLUDE REGEX "/(fake_backend|fake_backend_main|fake_audio|capture|ports|raw_connection|http_test_server|http_test_server_main)\\.cpp$")
add_library(wrenfold_test_support_win32 STATIC ${WF_SUPPORT_SOURCES} ${CMAKE_SOURCE_DIR}/tests/win32/support/capture.cpp
                                                ${CMAKE_SOURCE_DIR}/tests/win32/support/ports.cpp
                                                ${CMAKE_SOURCE_DIR}/tests/win32/support/raw_connection.cpp)
target_include_directories(wrenfold_test_support_win32 PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(wrenfold_test_support_win32 PUBLIC
                       -include ${CMAKE_SOURCE_DIR}/tests/win32/support/posix_compat.h)
target_link_libraries(wrenfold_test_support_win32 PUBLIC wrenfold_core gtest gmock ws2_32)

file(GLOB WF_PORTABLE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
set(WF_WIN_PORTABLE_TESTS "")
foreach(t ${WF_PORTABLE_TESTS})
  file(STRINGS ${t} linux_only REGEX "#include [<\"](support/fake_backend|support/fake_audio|platform/linux/|httplib|sys/|arpa/|netinet/|unistd|portaudio|unicode/)")
  if(linux_only)
    continue()
  endif()
  get_filename_component(name ${t} NAME_WE)
  add_executable(${name} ${t})
  target_link_libraries(${name} PRIVATE wrenfold_test_support_win32 gtest_main)
  list(APPEND WF_WIN_PORTABLE_TESTS ${name})
endforeach()

# The local backend's tests under Wine, when it is built: the portable cases (the server over
# loopback, the store, the corrector, speech) and the Windows ones (owner-only access lists, the
# program as a process, a data folder with a non-ASCII name). They find the data the build laid out
# in bin/backend, as the installed backend finds its own.
if(TARGET wrenfold_backend_lib)
  file(GLOB WF_WIN_BACKEND_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/local_backend/*_test.cpp)
  add_executable(local_backend_test ${CMAKE_SOURCE_DIR}/tests/local_backend_test.cpp ${WF_WIN_BACKEND_TESTS})
  target_link_libraries(local_backend_test PRIVATE wrenfold_backend_lib wrenfold_test_support_win32 gtest_main)
  target_compile_definitions(local_backend_test PRIVATE WRENFOLD_DEFAULT_ANON_KEY="${WRENFOLD_DEFAULT_ANON_KEY}"
                                                        WRENFOLD_VERSION="${PROJECT_VERSION}")
  add_dependencies(local_backend_test wrenfold-local-backend)
endif()
