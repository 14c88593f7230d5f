# SPDX-License-Identifier: GPL-3.0-or-later
# Header-only libraries for the Windows cross build, each made visible through a folder of its own
# in the build tree (the build machine's /usr/include holds glibc headers that break a mingw build).
set(WF_WIN_THIRD_PARTY ${CMAKE_BINARY_DIR}/third_party/include)
if(NOT EXISTS ${WF_WIN_THIRD_PARTY}/nlohmann)
  file(MAKE_DIRECTORY ${WF_WIN_THIRD_PARTY})
  file(CREATE_LINK /usr/include/nlohmann ${WF_WIN_THIRD_PARTY}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
                                                              ${WF_WIN_THIRD_PARTY} INTERFACE_INCLUDE_DIRECTORIES
                                                              ${WF_WIN_THIRD_PARTY})
