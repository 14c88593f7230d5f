# SPDX-License-Identifier: GPL-3.0-or-later
# The local backend: wrenfold-local-backend and the library its tests and benchmarks link.
pkg_check_modules(BACKEND_LIBS REQUIRED IMPORTED_TARGET sqlite3 libsodium espeak-ng samplerate sndfile)
# Debian's pocketsphinx.pc names an include folder that does not exist, so no imported target here.
pkg_check_modules(SPHINX REQUIRED pocketsphinx sphinxbase)
set(WF_SPHINX_INCLUDES "")
foreach(d ${SPHINX_INCLUDE_DIRS})
  if(EXISTS ${d})
    list(APPEND WF_SPHINX_INCLUDES ${d})
  endif()
endforeach()
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# PostgreSQL (for an organisation's shared server) and libcurl (SMTP, model services) where the
# system has them; a build without them serves from SQLite, writes mail to the outbox and corrects
# with the built-in corrector.
pkg_check_modules(BACKEND_PQ QUIET IMPORTED_TARGET libpq)
pkg_check_modules(BACKEND_CURL QUIET IMPORTED_TARGET libcurl)

# Besides WF_BACKEND_SHARED_SOURCES the backend uses only the OS primitives of wrenfold_os (files,
# folders, local time, its arguments and stop requests).
add_library(wrenfold_backend_lib STATIC ${WF_BACKEND_SOURCES} ${WF_BACKEND_SHARED_SOURCES})
target_include_directories(wrenfold_backend_lib PUBLIC ${CMAKE_SOURCE_DIR}/backend ${CMAKE_SOURCE_DIR}/src)
target_include_directories(wrenfold_backend_lib PRIVATE ${WF_SPHINX_INCLUDES})
target_compile_definitions(wrenfold_backend_lib PRIVATE WRENFOLD_VERSION="${PROJECT_VERSION}")
target_link_libraries(wrenfold_backend_lib PUBLIC PkgConfig::BACKEND_LIBS PkgConfig::HTTPLIB ${SPHINX_LIBRARIES}
                                                  nlohmann_json::nlohmann_json wrenfold_os Threads::Threads)
if(BACKEND_PQ_FOUND)
  target_link_libraries(wrenfold_backend_lib PUBLIC PkgConfig::BACKEND_PQ)
  target_compile_definitions(wrenfold_backend_lib PUBLIC WF_HAVE_POSTGRESQL)
endif()
if(BACKEND_CURL_FOUND)
  target_link_libraries(wrenfold_backend_lib PUBLIC PkgConfig::BACKEND_CURL)
  target_compile_definitions(wrenfold_backend_lib PUBLIC WF_HAVE_CURL)
endif()

add_executable(wrenfold-local-backend ${CMAKE_SOURCE_DIR}/backend/main.cpp)
target_link_libraries(wrenfold-local-backend PRIVATE wrenfold_backend_lib)
target_compile_definitions(wrenfold-local-backend PRIVATE WRENFOLD_DEFAULT_ANON_KEY="${WRENFOLD_DEFAULT_ANON_KEY}")

# Tests that talk to the local backend link its library too.
foreach(t local_backend_test local_backend_os_test local_backend_client_test backend_store_test backend_services_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE wrenfold_backend_lib)
    target_compile_definitions(${t} PRIVATE WRENFOLD_DEFAULT_ANON_KEY="${WRENFOLD_DEFAULT_ANON_KEY}"
                                            WF_LOCAL_BACKEND_BIN="$<TARGET_FILE:wrenfold-local-backend>"
                                            WRENFOLD_VERSION="${PROJECT_VERSION}")
    add_dependencies(${t} wrenfold-local-backend)
  endif()
endforeach()
foreach(t backend_store_test backend_services_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE WF_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endforeach()

# Speed of the correction and time to the first spoken audio.
find_package(benchmark QUIET)
if(benchmark_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/bench/local_backend_bench.cpp)
  add_executable(local_backend_bench ${CMAKE_SOURCE_DIR}/bench/local_backend_bench.cpp)
  target_link_libraries(local_backend_bench PRIVATE wrenfold_backend_lib benchmark::benchmark)
endif()

# Accuracy and speed of the corrector against Hunspell and GNU Aspell on lists of real misspellings.
pkg_check_modules(SPELL_ANCHORS QUIET IMPORTED_TARGET hunspell)
find_library(ASPELL_LIBRARY aspell)
find_path(ASPELL_INCLUDE aspell.h)
if(SPELL_ANCHORS_FOUND AND ASPELL_LIBRARY AND ASPELL_INCLUDE)
  add_executable(corrector_bench ${CMAKE_SOURCE_DIR}/bench/corrector_bench.cpp)
  target_include_directories(corrector_bench PRIVATE ${ASPELL_INCLUDE})
  target_link_libraries(corrector_bench PRIVATE wrenfold_backend_lib PkgConfig::SPELL_ANCHORS ${ASPELL_LIBRARY})
endif()
