# SPDX-License-Identifier: GPL-3.0-or-later
# The layering of the source tree (scripts/check-layers): the portable core includes no OS or desktop
# header and calls no POSIX-only function. Part of the unit label, so scripts/test runs it.
add_test(NAME layer_check COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-layers ${CMAKE_SOURCE_DIR})
add_test(NAME layer_check_finds_planted_violations
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/check_layers_test.sh ${CMAKE_SOURCE_DIR}/scripts/check-layers)
set_tests_properties(layer_check layer_check_finds_planted_violations PROPERTIES LABELS unit TIMEOUT 60)
# Every C++ source formatted as .clang-format says (scripts/check-format).
add_test(NAME format_check COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-format ${CMAKE_SOURCE_DIR})
set_tests_properties(format_check PROPERTIES LABELS unit TIMEOUT 120)
# Every source, script and CMake file names its licence (scripts/check-licence).
add_test(NAME licence_check COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-licence ${CMAKE_SOURCE_DIR})
add_test(NAME licence_check_finds_planted_files
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/check_licence_test.sh ${CMAKE_SOURCE_DIR}/scripts/check-licence)
set_tests_properties(licence_check licence_check_finds_planted_files PROPERTIES LABELS unit TIMEOUT 120)
