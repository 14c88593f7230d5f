# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows platform (cross-built with mingw-w64, cmake/toolchains/mingw-w64-x86_64.cmake): the
# OS primitives under src/platform/win32_os/, and the desktop on Win32, WebView2 (loaded at run
# time), Shell_NotifyIconW, WinHTTP and waveIn/waveOut under src/platform/win32/. Everything links
# statically; the executables import system DLLs only.
enable_language(RC)
# GCC 12 reports std::string appends as overlapping copies (-Wrestrict), wrongly.
add_compile_options(-Wno-restrict)
# No link time in the PE headers: the same sources give the same executables.
add_link_options(-Wl,--no-insert-timestamp)

file(GLOB WF_OS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win32_os/*.cpp)
add_library(wrenfold_os STATIC ${WF_OS_SOURCES} ${WF_OS_PORTABLE_SOURCES})
target_include_directories(wrenfold_os PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(wrenfold_os PUBLIC Threads::Threads ws2_32 shell32 ole32 uuid)
# Every throw passes through the trace hook (src/platform/win32_os/trace_capture.cpp).
# The hook is asked for up front, so it is linked before the C++ runtime that calls it.
target_link_options(wrenfold_os INTERFACE -Wl,--wrap=__cxa_throw -Wl,--undefined=__wrap___cxa_throw)

if(WF_CORE_ONLY)
  return()
endif()

file(GLOB WF_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win32/*.cpp)
add_library(wrenfold_platform_win32 STATIC ${WF_WIN32_SOURCES})
target_link_libraries(wrenfold_platform_win32 PUBLIC wrenfold_core
                      PRIVATE winhttp ws2_32 winmm shell32 shlwapi ole32 gdi32 user32 uuid dwmapi advapi32)
set(WF_PLATFORM_LIB wrenfold_platform_win32)
# Installed resources (assets\icon.ico) sit beside wrenfold.exe wherever the user installs it.
target_compile_definitions(wrenfold_core PRIVATE WRENFOLD_RESOURCES_BESIDE_EXECUTABLE=1)
