# SPDX-License-Identifier: GPL-3.0-or-later
# AddressSanitizer with UndefinedBehaviorSanitizer for the whole build, and the fuzz targets of
# tests/fuzz/ (clang's libFuzzer). This file comes last, so every target defined before it gets the
# flags.
#
#   cmake -S . -B build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DWRENFOLD_ASAN=ON
#   cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DWRENFOLD_FUZZ=ON
#
# scripts/fuzz builds and runs the fuzz targets; scripts/test.d/22-asan runs the tests under ASan.
option(WRENFOLD_ASAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(WRENFOLD_FUZZ "Build the fuzz targets (clang, libFuzzer with ASan and UBSan)" OFF)

if(WRENFOLD_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "WRENFOLD_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
endif()
if(WRENFOLD_TSAN AND (WRENFOLD_ASAN OR WRENFOLD_FUZZ))
  message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot share a build")
endif()

set(WF_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
if(WRENFOLD_FUZZ)
  # Coverage for the fuzzer in the code under test; the targets link libFuzzer itself.
  list(APPEND WF_SAN_FLAGS -fsanitize=fuzzer-no-link)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 with AddressSanitizer warns of uninitialised members inside <regex> that are not; the
  # ordinary build keeps the warning.
  list(APPEND WF_SAN_FLAGS -Wno-maybe-uninitialized)
endif()

# Every compiled target of this directory and those below it.
function(wf_compiled_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    wf_compiled_targets(${d} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(WRENFOLD_ASAN OR WRENFOLD_FUZZ)
  wf_compiled_targets(${CMAKE_SOURCE_DIR} WF_ALL_COMPILED)
  foreach(t ${WF_ALL_COMPILED})
    target_compile_options(${t} PRIVATE ${WF_SAN_FLAGS})
    target_link_options(${t} PRIVATE -fsanitize=address,undefined)
  endforeach()
endif()

if(WRENFOLD_FUZZ)
  # One executable per tests/fuzz/*_fuzz.cpp, named fuzz_<name>; wf_fuzz_all builds them all.
  file(GLOB WF_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
  add_custom_target(wf_fuzz_all)
  foreach(src ${WF_FUZZ_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    if(name MATCHES "^(x11|card)_" AND NOT WRENFOLD_PLATFORM STREQUAL "linux")
      continue()  # the X11 key names and the card protocol belong to the Linux platform library
    endif()
    add_executable(fuzz_${name} ${src})
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(fuzz_${name} PRIVATE wrenfold_core)
    if(name MATCHES "^backend_")
      target_link_libraries(fuzz_${name} PRIVATE wrenfold_backend_lib)
    endif()
    if(name MATCHES "^x11_key_names$")
      target_link_libraries(fuzz_${name} PRIVATE wrenfold_x11_key_names)
    elseif(name MATCHES "^(x11|card)_")
      target_link_libraries(fuzz_${name} PRIVATE wrenfold_platform_linux)
    endif()
    target_compile_options(fuzz_${name} PRIVATE ${WF_SAN_FLAGS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    add_dependencies(wf_fuzz_all fuzz_${name})
  endforeach()
endif()
