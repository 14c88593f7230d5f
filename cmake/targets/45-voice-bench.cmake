# SPDX-License-Identifier: GPL-3.0-or-later
# The cost of one voice turn inside the process: build/bin/voice_turn_bench.
find_package(benchmark REQUIRED)
add_executable(voice_turn_bench ${CMAKE_SOURCE_DIR}/bench/voice_turn_bench.cpp)
target_link_libraries(voice_turn_bench PRIVATE wrenfold_test_support benchmark::benchmark)
