# SPDX-License-Identifier: GPL-3.0-or-later
# Stack traces in error reports name functions, files and lines from the debug information, read
# with the libbacktrace that ships with GCC. Without it reports fall back to bare addresses.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE WF_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${WF_LIBBACKTRACE}" AND EXISTS "${WF_LIBBACKTRACE}")
    target_link_libraries(wrenfold_os PUBLIC ${WF_LIBBACKTRACE})
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/platform/posix/trace_capture.cpp APPEND PROPERTY COMPILE_DEFINITIONS
                 WRENFOLD_HAVE_LIBBACKTRACE=1)
  endif()
endif()
