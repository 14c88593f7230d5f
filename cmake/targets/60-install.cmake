# SPDX-License-Identifier: GPL-3.0-or-later
# Installation, in two components: "app" (the executable, its read-only resources, the desktop entry
# and the theme icons) and "backend" (the local backend and its systemd user unit). The packaged
# build (-DWRENFOLD_PACKAGED=ON) reads its resources from ${CMAKE_INSTALL_PREFIX}/share/wrenfold and
# writes its output to wrenfold.log in the data folder. cmake/packaging.cmake adds the manual pages
# and the package documentation and turns each component into a Debian package.
include(GNUInstallDirs)
# Installed folders are 0755 whatever the umask of the one who installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(WF_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(WF_RESOURCE_DIR ${CMAKE_INSTALL_PREFIX}/share/wrenfold)
configure_file(${CMAKE_SOURCE_DIR}/packaging/wrenfold.desktop.in ${CMAKE_BINARY_DIR}/packaging/wrenfold.desktop
               @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/wrenfold-local-backend.service.in
               ${CMAKE_BINARY_DIR}/packaging/wrenfold-local-backend.service @ONLY)

# ---------------------------------------------------------------- app
if(TARGET wrenfold)
  install(TARGETS wrenfold RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
endif()
if(TARGET wrenfold-cards)
  install(TARGETS wrenfold-cards RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/wrenfold COMPONENT app)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/assets/icon.ico DESTINATION share/wrenfold/assets
        COMPONENT app)
install(FILES ${CMAKE_BINARY_DIR}/packaging/wrenfold.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT app)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
        COMPONENT app)

# ---------------------------------------------------------------- backend
if(TARGET wrenfold-local-backend)
  install(TARGETS wrenfold-local-backend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT backend)
endif()
# systemd looks for user units under <prefix>/lib/systemd/user (not the multiarch library folder).
install(FILES ${CMAKE_BINARY_DIR}/packaging/wrenfold-local-backend.service DESTINATION lib/systemd/user
        COMPONENT backend)
