# SPDX-License-Identifier: GPL-3.0-or-later
# The platform the build is for. Each platform has one file in cmake/platform/ that defines
#   wrenfold_os                the OS primitives the portable core links (files, folders, the
#                              single-instance lock, standard streams, local time, throw traces),
#                              using nothing but the C library and the OS's own API;
#   wrenfold_platform_<name>   the desktop implementations of the platform interfaces, its OS and
#                              desktop libraries linked PRIVATE;
# and sets WF_PLATFORM_LIB to the second. WRENFOLD_PLATFORM=none builds the core and the tests that
# need no platform library, with no desktop library installed.
if(WIN32)
  set(WF_DEFAULT_PLATFORM win32)
else()
  set(WF_DEFAULT_PLATFORM linux)
endif()
set(WRENFOLD_PLATFORM ${WF_DEFAULT_PLATFORM} CACHE STRING "Platform layer to build (linux, win32, none)")
set_property(CACHE WRENFOLD_PLATFORM PROPERTY STRINGS linux win32 none)

if(WRENFOLD_PLATFORM STREQUAL "none")
  # The OS primitives are still needed; they come from the build host's OS.
  if(WIN32)
    set(WF_OS_PLATFORM win32)
  else()
    set(WF_OS_PLATFORM linux)
  endif()
  set(WF_CORE_ONLY ON)
else()
  set(WF_OS_PLATFORM ${WRENFOLD_PLATFORM})
  set(WF_CORE_ONLY OFF)
endif()

if(NOT EXISTS ${CMAKE_SOURCE_DIR}/cmake/platform/${WF_OS_PLATFORM}.cmake)
  message(FATAL_ERROR "No platform layer for '${WF_OS_PLATFORM}' (cmake/platform/${WF_OS_PLATFORM}.cmake)")
endif()
include(${CMAKE_SOURCE_DIR}/cmake/platform/${WF_OS_PLATFORM}.cmake)
