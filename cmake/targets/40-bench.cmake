# SPDX-License-Identifier: GPL-3.0-or-later
# Benchmarks of the word diff, the wrenfold-diff command, and the opcode check against difflib.
find_package(benchmark REQUIRED)

add_executable(word_diff_bench ${CMAKE_SOURCE_DIR}/bench/word_diff_bench.cpp)
target_link_libraries(word_diff_bench PRIVATE wrenfold_core benchmark::benchmark)

add_executable(wrenfold-diff ${CMAKE_SOURCE_DIR}/bench/wrenfold_diff.cpp)
target_link_libraries(wrenfold-diff PRIVATE wrenfold_core)

# The same opcodes as difflib on the benchmark inputs and on random texts around the popular-word
# bound; no timing.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME word_diff_matches_difflib
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/bench/compare-difflib --check-only --bin
                   ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  set_tests_properties(word_diff_matches_difflib PROPERTIES LABELS unit TIMEOUT 120)
endif()

# The levels behind the voice command's silence threshold (bench/silence-levels makes the inputs).
add_executable(silence_levels ${CMAKE_SOURCE_DIR}/bench/silence_levels.cpp)
target_link_libraries(silence_levels PRIVATE wrenfold_core)
