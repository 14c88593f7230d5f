# SPDX-License-Identifier: GPL-3.0-or-later
# Debian packages, made by CPack's DEB generator from the install components of
# cmake/targets/60-install.cmake:
#   wrenfold_<version>_<arch>.deb                 component "app"
#   wrenfold-local-backend_<version>_<arch>.deb   component "backend"
# scripts/package configures a packaged build (-DWRENFOLD_PACKAGED=ON, prefix /usr), builds both
# executables and runs cpack; see the README for the build settings a packager sets.
include(GNUInstallDirs)

set(WRENFOLD_PACKAGE_MAINTAINER "Wrenfold developers <packages@wrenfold.example.org>"
    CACHE STRING "Maintainer field of the Debian packages: \"Name <address>\"")
set(WRENFOLD_PACKAGE_COPYRIGHT ${CMAKE_SOURCE_DIR}/packaging/copyright
    CACHE FILEPATH "Copyright file shipped in both packages (usr/share/doc/<package>/copyright)")
set(WRENFOLD_PACKAGE_HOMEPAGE "" CACHE STRING "Homepage field of the Debian packages (empty: none)")

if(WRENFOLD_PACKAGED AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(WARNING "Packaged build with CMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}: "
                  "Debian packages install under /usr (scripts/package sets it).")
endif()

# A packaged build makes only what it ships: "install" and cpack do not first build every test and
# benchmark of the default target (scripts/package builds the two executables).
if(WRENFOLD_PACKAGED)
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
endif()

# ---------------------------------------------------------------- documentation of each package
# Manual pages, and what Debian wants in usr/share/doc/<package>/: the copyright file and a changelog.
# The manual pages and the changelog are compressed with "gzip -9n" (no name or time stamp inside).
# The changelog entry carries the build's version; its date is that of the last commit, so that
# rebuilding a commit gives the same changelog.
set(WF_PKG_APP wrenfold)
set(WF_PKG_BACKEND wrenfold-local-backend)
set(WF_MAN_APP wrenfold.1)
set(WF_MAN_BACKEND wrenfold-local-backend.1)
find_program(WF_GZIP gzip REQUIRED)
function(wf_gzip file)
  execute_process(COMMAND ${WF_GZIP} -9nf ${file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${file} failed")
  endif()
endfunction()

find_package(Git QUIET)
set(WF_CHANGELOG_DATE "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%aD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE WF_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(WF_CHANGELOG_DATE STREQUAL "")
  string(TIMESTAMP WF_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()

foreach(component app backend)
  string(TOUPPER ${component} upper)
  set(WF_CHANGELOG_PACKAGE ${WF_PKG_${upper}})
  set(dir ${CMAKE_BINARY_DIR}/packaging/doc/${WF_CHANGELOG_PACKAGE})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${dir}/changelog @ONLY)
  wf_gzip(${dir}/changelog)
  install(FILES ${dir}/changelog.gz ${WRENFOLD_PACKAGE_COPYRIGHT}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${WF_CHANGELOG_PACKAGE} COMPONENT ${component})

  set(man ${CMAKE_BINARY_DIR}/packaging/man/${WF_MAN_${upper}})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${WF_MAN_${upper}} ${man} COPYONLY)
  wf_gzip(${man})
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian/wrenfold-local-backend
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT backend)

# ---------------------------------------------------------------- CPack
# Only a packaged build makes packages: a development build looks for its resources beside the
# executable, which an installed /usr/bin/wrenfold would not find.
if(NOT WRENFOLD_PACKAGED)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wrenfold)
set(CPACK_PACKAGE_VENDOR "Wrenfold")
set(CPACK_PACKAGE_VERSION ${WRENFOLD_VERSION})
set(CPACK_PACKAGE_CONTACT ${WRENFOLD_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app backend)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WRENFOLD_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(WRENFOLD_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${WRENFOLD_PACKAGE_HOMEPAGE})
endif()

set(CPACK_DEBIAN_APP_PACKAGE_NAME ${WF_PKG_APP})
# The popup's "Hear it" button starts with a speaker symbol that the usual text fonts lack; the
# libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "fonts-noto-color-emoji | fonts-symbola")
set(CPACK_DEBIAN_APP_PACKAGE_SUGGESTS ${WF_PKG_BACKEND})
set(CPACK_DEBIAN_APP_DESCRIPTION
    "writing helper: fixes the spelling and grammar of selected text
Wrenfold is a background desktop app for people with dyslexia. Select text in
any application and press a hotkey: the text comes back with its spelling,
grammar and word order fixed, pasted at once or after a small popup that shows
a word-by-word diff. A second hotkey starts a short spoken conversation about
the selection.
.
It runs in the system tray of an X11 session (a StatusNotifier host or an
XEmbed tray) and needs a notification service. The language work is done by a
backend: the hosted service, or the offline wrenfold-local-backend package.")

set(CPACK_DEBIAN_BACKEND_PACKAGE_NAME ${WF_PKG_BACKEND})
# The word lists, the language and speech models the backend opens at run time; the libraries come
# from dpkg-shlibdeps.
set(CPACK_DEBIAN_BACKEND_PACKAGE_DEPENDS "scowl, pocketsphinx-en-us, espeak-ng-data")
set(CPACK_DEBIAN_BACKEND_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_BACKEND_PACKAGE_ENHANCES ${WF_PKG_APP})
set(CPACK_DEBIAN_BACKEND_DESCRIPTION
    "offline backend for the Wrenfold writing helper
A small server on 127.0.0.1 that does Wrenfold's language work on this
computer, so no text leaves it: accounts and daily usage in SQLite, spelling
correction with the SCOWL word lists and pocketsphinx's English language
model, spoken answers with espeak-ng and speech recognition with pocketsphinx.
.
Start it for your user with:
  systemctl --user enable --now wrenfold-local-backend")

include(CPack)
