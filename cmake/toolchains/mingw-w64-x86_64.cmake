# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, so std::thread and
# std::mutex exist). Everything is linked statically: the executables import system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(WF_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${WF_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WF_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${WF_MINGW_PREFIX}-windres)

# Only the mingw sysroot is searched for libraries and headers, never the build machine's own
# (glibc headers break the build); header-only libraries come in through folders of their own.
set(CMAKE_FIND_ROOT_PATH /usr/${WF_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Unicode Win32 calls throughout; Windows 10 APIs.
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0A00")
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0A00")
