# SPDX-License-Identifier: GPL-3.0-or-later
# The Linux platform: POSIX primitives under src/platform/posix/, and the desktop on GTK 3,
# WebKit2GTK 4.1, X11 (Xlib, XTest, XInput2, XFixes), libnotify, libcurl, PortAudio and libsndfile
# under src/platform/linux/.
file(GLOB WF_OS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/posix/*.cpp)
add_library(wrenfold_os STATIC ${WF_OS_SOURCES} ${WF_OS_PORTABLE_SOURCES})
target_include_directories(wrenfold_os PUBLIC ${CMAKE_SOURCE_DIR}/src)
# The throw hook finds the runtime's own routine with dlsym.
target_link_libraries(wrenfold_os PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

if(WF_CORE_ONLY)
  return()
endif()

find_package(CURL REQUIRED)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xtst xi xfixes)
pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(AUDIO REQUIRED IMPORTED_TARGET portaudio-2.0 sndfile alsa jack)

# The web engine is not part of the platform library: card windows live in the card-window process
# (wrenfold-cards), the one executable that links wrenfold_webkit_linux, so the app itself never
# maps WebKit. The desktop tests and the popup benchmark link it to run the toolkit in-process.
set(WF_WEBKIT_SOURCES ${CMAKE_SOURCE_DIR}/src/platform/linux/gtk_toolkit.cpp)
# The names of X11 keys, a library of their own: the fuzz target for them needs Xlib's key tables,
# not the keyboard facility.
set(WF_X11_KEY_NAMES_SOURCES ${CMAKE_SOURCE_DIR}/src/platform/linux/x11_key_names.cpp)
add_library(wrenfold_x11_key_names STATIC ${WF_X11_KEY_NAMES_SOURCES})
target_link_libraries(wrenfold_x11_key_names PUBLIC wrenfold_core PRIVATE PkgConfig::X11LIBS)

file(GLOB WF_LINUX_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/linux/*.cpp)
list(REMOVE_ITEM WF_LINUX_SOURCES ${WF_WEBKIT_SOURCES} ${WF_X11_KEY_NAMES_SOURCES})
add_library(wrenfold_platform_linux STATIC ${WF_LINUX_SOURCES})
target_link_libraries(wrenfold_platform_linux PUBLIC wrenfold_core wrenfold_x11_key_names
                      PRIVATE CURL::libcurl PkgConfig::GTK PkgConfig::X11LIBS PkgConfig::NOTIFY
                              PkgConfig::AUDIO)
target_compile_definitions(wrenfold_platform_linux PUBLIC WRENFOLD_CARD_PROBES=$<BOOL:${WRENFOLD_CARD_PROBES}>)
set(WF_PLATFORM_LIB wrenfold_platform_linux)
include(${CMAKE_CURRENT_LIST_DIR}/linux-wayland.cmake)

add_library(wrenfold_webkit_linux STATIC ${WF_WEBKIT_SOURCES})
pkg_check_modules(LAYER_SHELL REQUIRED IMPORTED_TARGET gtk-layer-shell-0)
target_link_libraries(wrenfold_webkit_linux PUBLIC wrenfold_platform_linux
                      PRIVATE PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::X11LIBS PkgConfig::LAYER_SHELL)
