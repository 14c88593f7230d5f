# SPDX-License-Identifier: GPL-3.0-or-later
# The local backend for Windows (wrenfold-local-backend.exe), its data laid out beside the
# executables as the installer lays them out, and its tests under Wine. Built when
# WRENFOLD_WINDOWS_DEPS names a prefix of the backend's C libraries cross-built for Windows
# (scripts/build-windows-deps): include/, lib/*.a, lib/pkgconfig/, share/espeak-ng-data and the
# header-only httplib.h.
set(WRENFOLD_WINDOWS_DEPS "" CACHE PATH "Prefix of the local backend's libraries cross-built for Windows")
if(NOT WRENFOLD_WINDOWS_DEPS)
  message(STATUS "No WRENFOLD_WINDOWS_DEPS: the Windows build has no local backend")
  return()
endif()
if(NOT EXISTS ${WRENFOLD_WINDOWS_DEPS}/include/httplib.h)
  message(FATAL_ERROR "WRENFOLD_WINDOWS_DEPS=${WRENFOLD_WINDOWS_DEPS} holds no include/httplib.h")
endif()

# The prefix's .pc files, read for a static link, wherever the prefix now is.
set(ENV{PKG_CONFIG_LIBDIR} ${WRENFOLD_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static --define-prefix)
pkg_check_modules(WIN_BACKEND_LIBS REQUIRED sqlite3 libsodium espeak-ng samplerate sndfile pocketsphinx sphinxbase)
# pocketsphinx.pc names include/ only; its headers and sphinxbase's sit in folders below it.
set(WF_WIN_BACKEND_INCLUDES ${WRENFOLD_WINDOWS_DEPS}/include)
foreach(d pocketsphinx sphinxbase)
  if(EXISTS ${WRENFOLD_WINDOWS_DEPS}/include/${d})
    list(APPEND WF_WIN_BACKEND_INCLUDES ${WRENFOLD_WINDOWS_DEPS}/include/${d})
  endif()
endforeach()

add_library(wrenfold_backend_lib STATIC ${WF_BACKEND_SOURCES} ${WF_BACKEND_SHARED_SOURCES})
target_include_directories(wrenfold_backend_lib PUBLIC ${CMAKE_SOURCE_DIR}/backend ${CMAKE_SOURCE_DIR}/src)
target_include_directories(wrenfold_backend_lib SYSTEM PUBLIC ${WF_WIN_BACKEND_INCLUDES})
target_compile_definitions(wrenfold_backend_lib PRIVATE WRENFOLD_VERSION="${PROJECT_VERSION}")
# The .pc files declare the static builds (SODIUM_STATIC, LIBESPEAK_NG_STATIC: no dllimport).
target_compile_options(wrenfold_backend_lib PUBLIC ${WIN_BACKEND_LIBS_STATIC_CFLAGS_OTHER})
target_link_directories(wrenfold_backend_lib PUBLIC ${WIN_BACKEND_LIBS_STATIC_LIBRARY_DIRS})
target_link_libraries(wrenfold_backend_lib PUBLIC ${WIN_BACKEND_LIBS_STATIC_LIBRARIES} nlohmann_json::nlohmann_json
                                                  wrenfold_os ws2_32 crypt32 advapi32 Threads::Threads)

add_executable(wrenfold-local-backend ${CMAKE_SOURCE_DIR}/backend/main.cpp)
target_link_libraries(wrenfold-local-backend PRIVATE wrenfold_backend_lib)
target_compile_definitions(wrenfold-local-backend PRIVATE WRENFOLD_DEFAULT_ANON_KEY="${WRENFOLD_DEFAULT_ANON_KEY}")
# Nothing is exported from the executable (static libraries built for a DLL may ask for it).
target_link_options(wrenfold-local-backend PRIVATE -Wl,--exclude-all-symbols $<$<CONFIG:Release,MinSizeRel>:-s>)

# ---------------------------------------------------------------- the data, as installed
# <bin>\backend\{scowl\, en-us.lm.bin, en-us\, cmudict-en-us.dict, espeak-ng-data\}: only the files the
# backend reads (resources.cpp, lexicon.cpp): the SCOWL lists of the four spellings and five kinds up
# to size 80, pocketsphinx's US English models, and espeak-ng's English data.
set(WF_SCOWL_DIR /usr/share/dict/scowl CACHE PATH "SCOWL word lists (Debian package scowl)")
set(WF_SPHINX_MODEL_DIR /usr/share/pocketsphinx/model/en-us CACHE PATH "pocketsphinx-en-us models")
set(WF_ESPEAK_DATA_DIR ${WRENFOLD_WINDOWS_DEPS}/share/espeak-ng-data CACHE PATH "espeak-ng-data to ship")
file(GLOB WF_SCOWL_ALL ${WF_SCOWL_DIR}/*)
set(WF_SCOWL_FILES "")
foreach(f ${WF_SCOWL_ALL})
  get_filename_component(n ${f} NAME)
  if(n MATCHES "^(english|american|british|british_z)-(words|contractions|upper|abbreviations|proper-names)\\.(10|20|35|40|50|55|60|70|80)$" OR n MATCHES "^(english|american|british|british_z)-proper-names\\.95$")
    list(APPEND WF_SCOWL_FILES ${f})
  endif()
endforeach()
file(GLOB WF_ESPEAK_TOP LIST_DIRECTORIES false ${WF_ESPEAK_DATA_DIR}/*)
list(FILTER WF_ESPEAK_TOP EXCLUDE REGEX "_dict$")
set(WF_BACKEND_DATA ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/backend)
add_custom_command(
  OUTPUT ${WF_BACKEND_DATA}/.staged
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${WF_BACKEND_DATA}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${WF_BACKEND_DATA}/scowl ${WF_BACKEND_DATA}/en-us
          ${WF_BACKEND_DATA}/espeak-ng-data
  COMMAND ${CMAKE_COMMAND} -E copy ${WF_SCOWL_FILES} ${WF_BACKEND_DATA}/scowl/
  COMMAND ${CMAKE_COMMAND} -E copy ${WF_SPHINX_MODEL_DIR}/en-us.lm.bin ${WF_SPHINX_MODEL_DIR}/cmudict-en-us.dict
          ${WF_BACKEND_DATA}/
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${WF_SPHINX_MODEL_DIR}/en-us ${WF_BACKEND_DATA}/en-us
  COMMAND ${CMAKE_COMMAND} -E copy ${WF_ESPEAK_TOP} ${WF_ESPEAK_DATA_DIR}/en_dict ${WF_BACKEND_DATA}/espeak-ng-data/
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${WF_ESPEAK_DATA_DIR}/lang ${WF_BACKEND_DATA}/espeak-ng-data/lang
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${WF_ESPEAK_DATA_DIR}/voices/!v ${WF_BACKEND_DATA}/espeak-ng-data/voices/!v
  COMMAND ${CMAKE_COMMAND} -E touch ${WF_BACKEND_DATA}/.staged
  DEPENDS ${WF_SCOWL_FILES} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Laying out the local backend's data in ${WF_BACKEND_DATA}"
  VERBATIM)
add_custom_target(wrenfold_backend_data ALL DEPENDS ${WF_BACKEND_DATA}/.staged)
add_dependencies(wrenfold-local-backend wrenfold_backend_data)
