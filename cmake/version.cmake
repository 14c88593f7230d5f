# SPDX-License-Identifier: GPL-3.0-or-later
# The one version of the build: project(... VERSION) names it, the app's update check compares
# against it (storage/version.h, generated here) and the packages carry it.
set(WRENFOLD_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/src/storage/version.h.in ${CMAKE_BINARY_DIR}/generated/include/storage/version.h
               @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated/include)
